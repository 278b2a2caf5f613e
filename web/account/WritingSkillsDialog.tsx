import type { RefObject } from 'react';
import { AccountDialogFrame } from './AccountDialogFrame';

export interface WritingSkillsDialogProps {
  onClose: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

/** The writing skills. Until they land the dialog shows its title and how to close it. */
export function WritingSkillsDialog({ onClose, returnFocusRef }: WritingSkillsDialogProps) {
  return (
    <AccountDialogFrame
      title="写作技能"
      closeLabel="关闭写作技能"
      onClose={onClose}
      returnFocusRef={returnFocusRef}
      placeholder="writing skills"
    >
      <p className="writing-skills-hint">写作技能将在后续版本接入。</p>
    </AccountDialogFrame>
  );
}
