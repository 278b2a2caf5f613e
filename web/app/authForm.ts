// When the sign-in and registration buttons may be pressed. Lengths count UTF-16 code units, as the inputs do;
// trim() also removes the full-width space U+3000. Passwords are never trimmed.

export function loginReady(username: string, password: string): boolean {
  return username.trim() !== '' && password !== '';
}

export interface RegisterForm {
  code: string;
  username: string;
  password: string;
  confirm: string;
}

export function registerValid(form: RegisterForm): boolean {
  return (
    form.code.trim() !== '' &&
    form.username.trim().length >= 2 &&
    form.password.length >= 6 &&
    form.password === form.confirm
  );
}
