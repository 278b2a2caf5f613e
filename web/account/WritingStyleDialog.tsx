import type { RefObject } from 'react';
import { AccountDialogFrame } from './AccountDialogFrame';

export interface WritingStyleDialogProps {
  mode: 'library' | 'save' | 'import';
  workspaceId?: string;
  onClose: () => void;
  onImported?: (content: string) => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

const titles = { library: '个人文风库', save: '保存文风', import: '导入文风' } as const;

/** The writing-style library. Until it lands the dialog shows its title and how to close it. */
export function WritingStyleDialog({ mode, onClose, returnFocusRef }: WritingStyleDialogProps) {
  return (
    <AccountDialogFrame
      title={titles[mode]}
      closeLabel="关闭文风"
      onClose={onClose}
      returnFocusRef={returnFocusRef}
      placeholder="writing-style library"
    >
      <p className="writing-skills-hint">个人文风库将在后续版本接入。</p>
    </AccountDialogFrame>
  );
}
