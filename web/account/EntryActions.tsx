import { Pencil, Trash2 } from 'lucide-react';

export interface EntryActionsProps {
  /** The entry's name, read out with each button. */
  name: string;
  /** What the pencil does ("编辑", "改名"). */
  editLabel: string;
  disabled: boolean;
  onEdit: () => void;
  onDelete: () => void;
}

/** The pencil and bin beside an entry of an account dialog's list. */
export function EntryActions({ name, editLabel, disabled, onEdit, onDelete }: EntryActionsProps) {
  return (
    <span className="sidebar-skill-entry-actions">
      <button
        type="button"
        className="sidebar-skill-entry-btn"
        aria-label={`${editLabel} ${name}`}
        title={editLabel}
        disabled={disabled}
        onClick={onEdit}
      >
        <Pencil size={14} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="sidebar-skill-entry-btn danger"
        aria-label={`删除 ${name}`}
        title="删除"
        disabled={disabled}
        onClick={onDelete}
      >
        <Trash2 size={14} aria-hidden="true" />
      </button>
    </span>
  );
}
