import {
  BookOpen,
  ChevronRight,
  Compass,
  Feather,
  Layers,
  ListTree,
  MessageCircle,
  Plus,
  ScrollText,
  Trash2,
  Users,
  type LucideIcon,
} from 'lucide-react';
import { useId, useMemo, useState, type ReactNode } from 'react';
import { SidebarStyleGroup } from './SidebarStyleGroup';
import { cn } from '../core/cn';
import type { OutlineFile, Workspace } from '../core/types';
import { CHARACTER_PATTERN, filesWithPaths, PROTAGONIST_REL } from './artifactPaths';
import './sidebar.css';

export const SIDEBAR_BOOKS_SHOWN = 5;
const STYLE_REL = '文风.md';

export type ArtifactGroupId = 'theme' | 'master' | 'character' | 'style' | 'volume' | 'chapter' | 'text';

export interface ArtifactGroup {
  id: ArtifactGroupId;
  label: string;
  rels: string[];
}

const groupRules: Array<{ id: ArtifactGroupId; label: string; icon: LucideIcon }> = [
  { id: 'theme', label: '主题', icon: Compass },
  { id: 'master', label: '总纲', icon: ScrollText },
  { id: 'character', label: '人物卡', icon: Users },
  { id: 'style', label: '文风', icon: Feather },
  { id: 'volume', label: '卷纲', icon: Layers },
  { id: 'chapter', label: '章纲', icon: ListTree },
  { id: 'text', label: '正文', icon: BookOpen },
];

/**
 * The position in groupRules of the first group that holds the file, or -1: 主题.md, 总纲.md, a character card,
 * 文风.md, then anything under 卷纲/, 章纲/ or 正文/. A path under 人物/ that is no card can match nothing after.
 */
function groupIndexOf(rel: string): number {
  if (rel === '主题.md') return 0;
  if (rel === '总纲.md') return 1;
  if (rel.startsWith('人物/')) return CHARACTER_PATTERN.test(rel) ? 2 : -1;
  if (rel === STYLE_REL) return 3;
  if (rel.startsWith('卷纲/')) return 4;
  if (rel.startsWith('章纲/')) return 5;
  if (rel.startsWith('正文/')) return 6;
  return -1;
}
const iconOf = Object.fromEntries(groupRules.map((rule) => [rule.id, rule.icon])) as Record<ArtifactGroupId, LucideIcon>;
const alwaysKept = new Set<ArtifactGroupId>(['character', 'style']);

// One collator for every comparison: building one per comparison makes sorting a large cast slow.
const chineseOrder = new Intl.Collator('zh');

/** The name an entry shows: the last path segment without a final ".md". */
export function entryName(rel: string): string {
  const last = rel.slice(rel.lastIndexOf('/') + 1);
  return last.endsWith('.md') ? last.slice(0, -3) : last;
}

/** 主角 first, then the other cards by name in Chinese order; each name is cut out once, not per comparison. */
function sortCharacters(rels: string[]): string[] {
  const protagonist = rels.filter((rel) => rel === PROTAGONIST_REL);
  const others = rels
    .filter((rel) => rel !== PROTAGONIST_REL)
    .map((rel) => ({ rel, name: entryName(rel) }))
    .sort((a, b) => chineseOrder.compare(a.name, b.name))
    .map((entry) => entry.rel);
  return [...protagonist, ...others];
}

/** The artifact tree: each file in the first group that holds it; files no group holds, or without a path, are left out. */
export function groupArtifacts(files: readonly OutlineFile[]): ArtifactGroup[] {
  const groups = groupRules.map((rule) => ({ id: rule.id, label: rule.label, rels: [] as string[] }));
  for (const file of filesWithPaths(files)) {
    const index = groupIndexOf(file.rel);
    if (index >= 0) groups[index].rels.push(file.rel);
  }
  const characters = groups.find((g) => g.id === 'character')!;
  characters.rels = sortCharacters(characters.rels);
  return groups.filter((g) => g.rels.length > 0 || alwaysKept.has(g.id));
}

/** The books listed: the first five (with the active one after them when it is further down), or all. */
export function shownBooks(workspaces: readonly Workspace[], activeWorkspaceId: string, expanded: boolean): Workspace[] {
  if (expanded || workspaces.length <= SIDEBAR_BOOKS_SHOWN) return [...workspaces];
  const head = workspaces.slice(0, SIDEBAR_BOOKS_SHOWN);
  const active = workspaces.find((w) => w.workspace_id === activeWorkspaceId);
  if (active && !head.includes(active)) head.push(active);
  return head;
}

/** A book's title as the service lists it, or a word for one that has none. */
function bookTitle(book: Workspace): string {
  return typeof book.title === 'string' && book.title !== '' ? book.title : '未命名作品';
}

export interface SidebarProps {
  activePanel: string;
  onPanelChange: (panel: string) => void;
  workspaces: Workspace[];
  activeWorkspaceId: string;
  creatingWorkspace: boolean;
  deletingWorkspace: boolean;
  onSelectWorkspace: (workspaceId: string) => void;
  onCreateWorkspace: () => void;
  onDeleteWorkspace: (workspaceId: string) => void;
  files: OutlineFile[];
  activeRel: string;
  onSelectArtifact: (rel: string) => void;
  filesLoading?: boolean;
  /** The active book is still opening: its own thread list has not been applied and shown yet. */
  workspaceOpening?: boolean;
  filesError?: string;
  onRetryFiles: () => void;
  onRepairCharacters: () => void;
  footer?: ReactNode;
}

export function Sidebar(props: SidebarProps) {
  const { activePanel, workspaces, activeWorkspaceId, creatingWorkspace, deletingWorkspace, files } = props;
  const filesLoading = props.filesLoading ?? false;
  const filesError = props.filesError ?? '';
  const [booksExpanded, setBooksExpanded] = useState(false);
  const [charactersOpen, setCharactersOpen] = useState(true);
  const charactersRegion = useId();

  const groups = useMemo(() => groupArtifacts(files), [files]);
  const books = shownBooks(workspaces, activeWorkspaceId, booksExpanded);
  const hiddenBooks = workspaces.length - books.length;
  const artifactsShown = activePanel === 'artifacts';
  const isCurrent = (rel: string) => artifactsShown && rel === props.activeRel;

  const treeEntry = (rel: string, group: ArtifactGroupId, solo: boolean) => {
    const Icon = iconOf[group];
    const name = entryName(rel);
    return (
      <button
        key={rel}
        type="button"
        className={cn('sidebar-tree-item', solo && 'solo', isCurrent(rel) && 'active')}
        title={name}
        aria-current={isCurrent(rel) ? 'true' : undefined}
        onClick={() => props.onSelectArtifact(rel)}
      >
        {solo ? <Icon size={13} className="sidebar-tree-icon" aria-hidden="true" /> : null}
        <span className="sidebar-tree-name">{name}</span>
      </button>
    );
  };

  const characterGroup = (group: ArtifactGroup) => (
    <div key={group.id} className="sidebar-tree-group sidebar-characters" role="group" aria-label="人物卡">
      <button
        type="button"
        className="sidebar-tree-group-label sidebar-character-toggle"
        aria-label="人物卡"
        aria-expanded={charactersOpen}
        aria-controls={charactersRegion}
        onClick={() => setCharactersOpen((open) => !open)}
      >
        <ChevronRight size={12} className={cn('sidebar-character-chevron', charactersOpen && 'open')} aria-hidden="true" />
        <Users size={13} aria-hidden="true" />
        人物卡
      </button>
      {charactersOpen ? (
        <div id={charactersRegion} className="sidebar-character-list">
          {filesLoading ? (
            <p className="sidebar-tree-status" role="status">
              人物卡加载中…
            </p>
          ) : filesError ? (
            <>
              <p className="sidebar-character-error" role="alert">
                {filesError}
              </p>
              <button type="button" className="sidebar-skill-new" onClick={props.onRetryFiles}>
                重试加载人物卡
              </button>
            </>
          ) : group.rels.length > 0 ? (
            group.rels.map((rel) => treeEntry(rel, 'character', false))
          ) : (
            <p className="sidebar-empty">
              暂无人物卡
              <br />
              通过对话创建人物卡。
            </p>
          )}
          <button
            type="button"
            className="sidebar-skill-new sidebar-character-repair"
            disabled={!activeWorkspaceId}
            onClick={props.onRepairCharacters}
          >
            重做人物卡
          </button>
        </div>
      ) : null}
    </div>
  );

  const plainGroup = (group: ArtifactGroup) => {
    const Icon = iconOf[group.id];
    const solo = group.rels.length === 1;
    return (
      <div key={group.id} className="sidebar-tree-group" role="group" aria-label={group.label}>
        {group.rels.length > 1 ? (
          <div className="sidebar-tree-group-label">
            <Icon size={13} aria-hidden="true" />
            {group.label}
          </div>
        ) : null}
        {group.rels.map((rel) => treeEntry(rel, group.id, solo))}
      </div>
    );
  };

  return (
    <aside className="dashboard-sidebar" aria-label="作品侧栏">
      <nav className="sidebar-nav">
        <div className="sidebar-group">
          <div className="sidebar-group-label">创作</div>
          <button
            type="button"
            className={cn('sidebar-item', activePanel === 'chat' && 'active')}
            aria-current={activePanel === 'chat' ? 'page' : undefined}
            onClick={() => props.onPanelChange('chat')}
          >
            <span className="sidebar-item-main">
              <MessageCircle size={15} aria-hidden="true" />
              对话
            </span>
            <small>和陪练一起推进这本书</small>
          </button>
        </div>

        <div className="sidebar-group">
          <div className="sidebar-group-label sidebar-group-label-row">
            <span>作品</span>
            <button
              type="button"
              className="sidebar-new-book"
              aria-label="新建作品"
              title="新建作品"
              disabled={creatingWorkspace}
              onClick={props.onCreateWorkspace}
            >
              <Plus size={12} aria-hidden="true" />
              {creatingWorkspace ? '创建中' : '新书'}
            </button>
          </div>
          {workspaces.length === 0 ? (
            <p className="sidebar-empty">还没有作品，点「新书」开一本。</p>
          ) : (
            <ul className="sidebar-books">
              {books.map((book) => {
                const active = book.workspace_id === activeWorkspaceId;
                const title = bookTitle(book);
                return (
                  <li key={book.workspace_id} className={cn('sidebar-book-row', active && 'active')}>
                    <button
                      type="button"
                      className={cn('sidebar-book', active && 'active')}
                      title={title}
                      aria-current={active ? 'true' : undefined}
                      aria-busy={active && props.workspaceOpening ? 'true' : undefined}
                      onClick={() => props.onSelectWorkspace(book.workspace_id)}
                    >
                      <BookOpen size={15} aria-hidden="true" />
                      <span className="sidebar-book-title">{title}</span>
                    </button>
                    <button
                      type="button"
                      className="sidebar-book-delete"
                      aria-label={`删除 ${title}`}
                      title={`删除 ${title}`}
                      disabled={deletingWorkspace || creatingWorkspace}
                      onClick={() => props.onDeleteWorkspace(book.workspace_id)}
                    >
                      <Trash2 size={13} aria-hidden="true" />
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {workspaces.length > SIDEBAR_BOOKS_SHOWN ? (
            <button
              type="button"
              className="sidebar-books-toggle"
              aria-expanded={booksExpanded}
              onClick={() => setBooksExpanded((open) => !open)}
            >
              {booksExpanded ? '收起' : `展开其余 ${hiddenBooks} 本`}
            </button>
          ) : null}
        </div>

        <div className="sidebar-group sidebar-tree">
          <div className="sidebar-group-label">产物</div>
          {files.length === 0 && !filesLoading && !filesError ? (
            <p className="sidebar-empty">开始对话后，产物会在这里出现。</p>
          ) : null}
          {groups.map((group) => {
            if (group.id === 'style') {
              return (
                <SidebarStyleGroup
                  key={`style:${activeWorkspaceId}`}
                  workspaceId={activeWorkspaceId}
                  hasStyle={group.rels.length > 0}
                  active={isCurrent(STYLE_REL)}
                  onOpen={() => props.onSelectArtifact(STYLE_REL)}
                  filesLoading={filesLoading}
                  filesError={filesError}
                />
              );
            }
            if (group.id === 'character') return characterGroup(group);
            return plainGroup(group);
          })}
        </div>
      </nav>
      {props.footer}
    </aside>
  );
}
