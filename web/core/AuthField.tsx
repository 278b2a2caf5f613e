import type { HTMLInputAutoCompleteAttribute } from 'react';

interface AuthFieldProps {
  label: string;
  type: 'text' | 'password';
  placeholder?: string;
  autoComplete?: HTMLInputAutoCompleteAttribute;
  autoFocus?: boolean;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

/** One labelled input of the sign-in and registration forms and of the account dialogs. */
export function AuthField({ label, onChange, ...input }: AuthFieldProps) {
  return (
    <label className="auth-field">
      {label}
      <input className="auth-input" {...input} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
