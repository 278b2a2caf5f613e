import { Download, Feather, Save } from 'lucide-react';
import { useRef, useState } from 'react';
import { cn } from '../core/cn';
import { accountToasts } from '../core/toasts';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { refreshContent } from './contentRefresh';
import { useAnnotationStore } from './useAnnotationStore';
import { useContentStore } from './useContentStore';
import { WritingStyleDialog } from '../account/WritingStyleDialog';

export const STYLE_REL = '文风.md';

export interface SidebarStyleGroupProps {
  workspaceId: string;
  hasStyle: boolean;
  active: boolean;
  onOpen: () => void;
  filesLoading: boolean;
  filesError: string;
}

/**
 * Puts an imported style card into the open book's content and shows it, while that book is still the active
 * one; a book switched to meanwhile is left as it is. Without the card's text (null) no card is written: the
 * service has replaced it, so the book is read again, and the writer is told when that brings no card.
 */
export async function applyImportedStyle(workspaceId: string, content: string | null): Promise<void> {
  const isActive = () => useWorkspaceStore.getState().activeWorkspaceId === workspaceId;
  if (!isActive()) return;
  if (content === null) {
    const said = accountToasts();
    const read = await refreshContent(workspaceId, true);
    if (!isActive()) return;
    useAnnotationStore.getState().invalidatePendingStyleAnnotations(workspaceId);
    const held = useContentStore.getState();
    if (!read || held.outlineWorkspaceId !== workspaceId || !held.outlineFiles.some((file) => file?.rel === STYLE_REL)) {
      said.warning('新文风卡未能读取，重新打开作品后可查看。');
      return;
    }
    useContentStore.setState({ activeOutlineRel: STYLE_REL });
  } else {
    useContentStore.setState((s) => ({
      outlineWorkspaceId: workspaceId,
      outlineError: '',
      activeOutlineRel: STYLE_REL,
      // The listing is the service's: an entry may be empty.
      outlineFiles: [...s.outlineFiles.filter((file) => file?.rel !== STYLE_REL), { rel: STYLE_REL, markdown: content }],
    }));
    // Annotations on the old card no longer point at its text.
    useAnnotationStore.getState().invalidatePendingStyleAnnotations(workspaceId);
  }
  useWorkspaceStore.setState({ activePanel: 'artifacts' });
}

/** The book's writing style in the sidebar's tree: the entry "文风", with importing and saving. */
export function SidebarStyleGroup({ workspaceId, hasStyle, active, onOpen, filesLoading, filesError }: SidebarStyleGroupProps) {
  const [dialog, setDialog] = useState<'import' | 'save' | null>(null);
  const importButton = useRef<HTMLButtonElement>(null);
  const saveButton = useRef<HTMLButtonElement>(null);
  if (!workspaceId) return null;
  const contentReady = !filesLoading && !filesError;
  return (
    <div className="sidebar-tree-group sidebar-style-group" role="group" aria-label="作品文风">
      <button
        type="button"
        className={cn('sidebar-tree-item solo', active && 'active')}
        title="文风"
        aria-current={active ? 'true' : undefined}
        disabled={!hasStyle}
        onClick={onOpen}
      >
        <Feather size={13} className="sidebar-tree-icon" aria-hidden="true" />
        <span className="sidebar-tree-name">文风</span>
      </button>
      {!hasStyle && contentReady ? <p className="sidebar-empty sidebar-style-empty">暂无文风，可导入或通过对话生成。</p> : null}
      <div className="sidebar-style-actions">
        <button ref={importButton} type="button" className="sidebar-skill-new" onClick={() => setDialog('import')}>
          <Download size={12} aria-hidden="true" />
          导入文风
        </button>
        <button
          ref={saveButton}
          type="button"
          className="sidebar-skill-new"
          disabled={!hasStyle || !contentReady}
          onClick={() => setDialog('save')}
        >
          <Save size={12} aria-hidden="true" />
          保存文风
        </button>
      </div>
      {dialog ? (
        <WritingStyleDialog
          mode={dialog}
          workspaceId={workspaceId}
          onClose={() => setDialog(null)}
          onImported={(content) => void applyImportedStyle(workspaceId, content)}
          returnFocusRef={dialog === 'import' ? importButton : saveButton}
        />
      ) : null}
    </div>
  );
}
