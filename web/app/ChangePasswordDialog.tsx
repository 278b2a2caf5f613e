import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useId, useRef, useState, type FormEvent, type RefObject } from 'react';
import { changePassword } from '../core/api';

export interface ChangePasswordDialogProps {
  onClose: () => void;
  returnFocusRef: RefObject<HTMLElement | null>;
}

type Field = 'current' | 'new' | 'confirmation';

interface FieldError {
  message: string;
  field: Field | null;
}

const MIN_LENGTH = 6;
const MAX_LENGTH = 128;
const FAILED = '修改密码失败，请稍后重试。';

/** The first failed check of the three fields, in the order the form asks them; nothing is trimmed. */
export function checkPasswordChange(current: string, next: string, confirmation: string): FieldError | null {
  const length = Array.from(next).length;
  if (current === '') return { field: 'current', message: '请输入当前密码。' };
  if (length < MIN_LENGTH || length > MAX_LENGTH) return { field: 'new', message: '新密码须为 6–128 个字符。' };
  if (next === current) return { field: 'new', message: '新密码不能与当前密码相同。' };
  if (confirmation === '') return { field: 'confirmation', message: '请再次输入新密码。' };
  if (confirmation !== next) return { field: 'confirmation', message: '两次输入的新密码不一致。' };
  return null;
}

const fields: Array<{ field: Field; label: string; name: string; autoComplete: string }> = [
  { field: 'current', label: '当前密码', name: 'current_password', autoComplete: 'current-password' },
  { field: 'new', label: '新密码', name: 'new_password', autoComplete: 'new-password' },
  { field: 'confirmation', label: '确认新密码', name: 'confirm_password', autoComplete: 'new-password' },
];

/** The signed-in user changes the password; this device stays signed in. */
export function ChangePasswordDialog({ onClose, returnFocusRef }: ChangePasswordDialogProps) {
  const id = useId();
  const [values, setValues] = useState<Record<Field, string>>({ current: '', new: '', confirmation: '' });
  const [error, setError] = useState<FieldError | null>(null);
  const [busy, setBusy] = useState(false);
  const [succeeded, setSucceeded] = useState(false);
  // Set before the request leaves, so a second press before the next drawing is refused.
  const inFlight = useRef(false);
  const inputs = useRef<Partial<Record<Field, HTMLInputElement | null>>>({});
  const successLine = useRef<HTMLParagraphElement>(null);

  // The success line takes the focus once, when it appears; later drawings leave the focus where the user put it.
  useEffect(() => {
    if (succeeded) successLine.current?.focus();
  }, [succeeded]);

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (inFlight.current || succeeded) return;
    setError(null);
    const failed = checkPasswordChange(values.current, values.new, values.confirmation);
    if (failed) {
      setError(failed);
      inputs.current[failed.field!]?.focus();
      return;
    }
    inFlight.current = true;
    setBusy(true);
    try {
      await changePassword(values.current, values.new);
      setValues({ current: '', new: '', confirmation: '' });
      setSucceeded(true);
    } catch (failure) {
      const message = failure instanceof Error && failure.message ? failure.message : FAILED;
      setError({ field: null, message });
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  const holdWhileBusy = (event: Event) => {
    if (inFlight.current) event.preventDefault();
  };

  return (
    <Dialog.Root
      open
      onOpenChange={(open) => {
        if (!open && !inFlight.current) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="modal-overlay">
          <Dialog.Content
            className="modal-content change-password-dialog"
            aria-modal="true"
            aria-describedby={`${id}-rules`}
            onOpenAutoFocus={(event) => {
              event.preventDefault();
              inputs.current.current?.focus();
            }}
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              returnFocusRef.current?.focus();
            }}
            onEscapeKeyDown={holdWhileBusy}
            onPointerDownOutside={holdWhileBusy}
            onInteractOutside={holdWhileBusy}
          >
            <Dialog.Title className="modal-title">修改密码</Dialog.Title>
            <Dialog.Description className="modal-description" id={`${id}-rules`}>
              {succeeded ? '当前设备保持登录。' : '新密码须为 6–128 个字符，且不能与当前密码相同。'}
            </Dialog.Description>
            {succeeded ? (
              <>
                <p className="change-password-success" role="status" tabIndex={-1} ref={successLine}>
                  密码已修改，其他设备需重新登录
                </p>
                <div className="modal-actions">
                  <button type="button" className="modal-button modal-primary" onClick={onClose}>
                    完成
                  </button>
                </div>
              </>
            ) : (
              <form className="auth-form" aria-label="修改密码表单" aria-busy={busy} noValidate onSubmit={submit}>
                {fields.map(({ field, label, name, autoComplete }) => {
                  const own = error?.field === field;
                  return (
                    <label key={field} className="auth-field">
                      {label}
                      <input
                        ref={(el) => {
                          inputs.current[field] = el;
                        }}
                        id={`${id}-${field}`}
                        className="auth-input"
                        type="password"
                        name={name}
                        autoComplete={autoComplete}
                        required
                        disabled={busy}
                        value={values[field]}
                        aria-invalid={own ? true : undefined}
                        aria-describedby={own ? `${id}-rules ${id}-error` : `${id}-rules`}
                        onChange={(event) => {
                          const text = event.target.value;
                          setValues((v) => ({ ...v, [field]: text }));
                          setError(null);
                        }}
                      />
                    </label>
                  );
                })}
                {error ? (
                  <p className="change-password-error" role="alert" id={`${id}-error`}>
                    {error.message}
                  </p>
                ) : null}
                <div className="modal-actions">
                  <button type="button" className="modal-button modal-cancel" disabled={busy} onClick={onClose}>
                    取消
                  </button>
                  <button type="submit" className="modal-button modal-primary" disabled={busy}>
                    {busy ? '修改中…' : '确认修改'}
                  </button>
                </div>
              </form>
            )}
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
