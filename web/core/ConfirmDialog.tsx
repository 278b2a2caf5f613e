import { useEffect, useRef } from 'react';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description: string;
  confirmLabel: string;
  loading: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asks before a destructive action. It never closes itself: the caller clears open. */
export function ConfirmDialog(props: ConfirmDialogProps) {
  if (!props.open) return null;
  return <OpenConfirmDialog {...props} />;
}

// Mounted only while open, so taking focus on open and giving it back on close follow its life.
function OpenConfirmDialog({ title, description, confirmLabel, loading, onConfirm, onCancel }: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // The safe choice has focus: Enter on an open dialog must not confirm a deletion.
    cancelRef.current?.focus();
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  return (
    <div className="modal-overlay" role="presentation">
      <section
        className="modal-content"
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-title"
        aria-describedby="confirm-dialog-description"
      >
        <h2 className="modal-title" id="confirm-dialog-title">
          {title}
        </h2>
        <p className="modal-description" id="confirm-dialog-description">
          {description}
        </p>
        <div className="modal-actions">
          <button
            ref={cancelRef}
            type="button"
            className="modal-button modal-cancel"
            disabled={loading}
            onClick={onCancel}
          >
            取消
          </button>
          <button type="button" className="modal-button modal-confirm" disabled={loading} onClick={onConfirm}>
            {loading ? '处理中' : confirmLabel}
          </button>
        </div>
      </section>
    </div>
  );
}
