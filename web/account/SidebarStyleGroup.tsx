import { Feather } from 'lucide-react';
import { cn } from '../shell/cn';

export interface SidebarStyleGroupProps {
  workspaceId: string;
  hasStyle: boolean;
  active: boolean;
  onOpen: () => void;
  filesLoading: boolean;
  filesError: string;
}

/**
 * The book's writing style in the sidebar's tree: the entry "文风". Importing and saving styles come with the
 * writing-style library.
 */
export function SidebarStyleGroup({ workspaceId, hasStyle, active, onOpen }: SidebarStyleGroupProps) {
  if (!workspaceId) return null;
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
    </div>
  );
}
