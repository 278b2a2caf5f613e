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
export function ConfirmDialog({ open, title, description, confirmLabel, loading, onConfirm, onCancel }: ConfirmDialogProps) {
  if (!open) return null;
  return (
    <div className="modal-overlay" role="presentation">
      <section className="modal-content" role="dialog" aria-modal="true" aria-labelledby="confirm-dialog-title">
        <h2 className="modal-title" id="confirm-dialog-title">
          {title}
        </h2>
        <p className="modal-description">{description}</p>
        <div className="modal-actions">
          <button type="button" className="modal-button modal-cancel" disabled={loading} onClick={onCancel}>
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
