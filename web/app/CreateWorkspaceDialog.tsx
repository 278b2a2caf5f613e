import { useEffect, useRef, type FormEvent } from 'react';

export interface CreateWorkspaceDialogProps {
  name: string;
  creating: boolean;
  onNameChange: (name: string) => void;
  onCancel: () => void;
  onCreate: () => void;
}

/** Names a new book. Neither a click outside nor Escape closes it; cancelling keeps the typed name. */
export function CreateWorkspaceDialog({ name, creating, onNameChange, onCancel, onCreate }: CreateWorkspaceDialogProps) {
  const input = useRef<HTMLInputElement>(null);
  const blocked = creating || name.trim() === '';

  useEffect(() => {
    input.current?.focus();
  }, []);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!blocked) onCreate();
  };

  return (
    <div className="modal-overlay" role="presentation">
      <section className="modal-content" role="dialog" aria-modal="true" aria-labelledby="workspace-create-title">
        <h2 className="modal-title" id="workspace-create-title">
          新建工作目录
        </h2>
        <p className="modal-description">输入名称，创建后会直接切换。</p>
        <form className="workspace-create-form" onSubmit={submit}>
          <input
            ref={input}
            className="thread-input workspace-create-input"
            value={name}
            placeholder="请输入新剧本名"
            disabled={creating}
            onChange={(event) => onNameChange(event.target.value)}
          />
          <div className="modal-actions">
            <button type="button" className="modal-button modal-cancel" disabled={creating} onClick={onCancel}>
              取消
            </button>
            <button type="submit" className="modal-button modal-primary" disabled={blocked}>
              {creating ? '创建中' : '创建'}
            </button>
          </div>
        </form>
      </section>
    </div>
  );
}
