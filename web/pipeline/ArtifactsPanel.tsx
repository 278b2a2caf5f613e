import { useMemo, useState } from 'react';
import { useChatStore } from '../engine/useChatStore';
import { cn } from '../core/cn';
import type { OutlineFile, PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import {
  artifactDisplayName,
  artifactKind,
  chapterGaps,
  chapterNumberOfText,
  characterDisplayName,
  filesWithPaths,
  isCharacterRel,
  PROTAGONIST_REL,
  type ChapterGaps,
} from './artifactPaths';
import { AnnotationDrawer } from './AnnotationDrawer';
import { isAnnotatable } from './anchorDom';
import { ArtifactViewer } from './ArtifactViewer';
import { BatchBar, DeletionButtons, DeletionDialogs } from './DeletionTools';
import { ManuscriptEditor } from './ManuscriptEditor';
import { PipelineStageBar } from './PipelineStageBar';
import { TrashDialog } from './TrashDialog';
import { AnnotationEntryButton, useAnnotationPanel } from './useAnnotationPanel';
import { useDeletionTools, type DeletionTools } from './useDeletionTools';
import { useStageSessionStore } from './useStageSessionStore';
import './artifacts.css';

export interface ArtifactsPanelProps {
  /** The outline kind: "five", "legacy", or "pipeline" before any listing. */
  kind: string;
  pipeline: PipelineState | null;
  files: OutlineFile[];
  activeRel: string;
  onSelect: (rel: string) => void;
  workspaceId: string;
}

// One collator for every comparison: building one per comparison makes sorting a large cast slow.
const chineseOrder = new Intl.Collator('zh');

/** The main files in the service's order, and the character cards: 主角 first, the rest by path in Chinese order. */
export function splitArtifactFiles(files: readonly OutlineFile[]) {
  const main: OutlineFile[] = [];
  const cards: OutlineFile[] = [];
  for (const file of files) (isCharacterRel(file.rel) ? cards : main).push(file);
  cards.sort((a, b) => {
    if (a.rel === PROTAGONIST_REL || b.rel === PROTAGONIST_REL) return a.rel === PROTAGONIST_REL ? -1 : 1;
    return chineseOrder.compare(a.rel, b.rel);
  });
  return { main, cards };
}

/** The hint under the tabs for numbering gaps that delete-and-redo left, or "" when there are none. */
export function gapHint(gaps: ChapterGaps): string {
  const parts = [];
  if (gaps.outline.length) parts.push(`章纲缺第 ${gaps.outline.join('、')} 章`);
  if (gaps.text.length) parts.push(`正文缺第 ${gaps.text.join('、')} 章`);
  return parts.length ? `${parts.join('；')}——删除重做留下的空档，生成时会按缺号补写` : '';
}

/**
 * The chapter whose manuscript the editor shows for this file, or null to show the file itself. The editor reads
 * and writes by chapter number, so it stands only for a chapter text that is its chapter's one text: a draft in a
 * chapter's folder, or a second text of the same chapter, would otherwise show and overwrite another document.
 */
export function manuscriptChapterOf(rel: string, rels: readonly string[]): number | null {
  if (artifactKind(rel) !== 'text') return null;
  const chapter = chapterNumberOfText(rel);
  const sameChapter = rels.filter((other) => artifactKind(other) === 'text' && chapterNumberOfText(other) === chapter);
  return sameChapter.length === 1 ? chapter : null;
}

const backToChat = () => useWorkspaceStore.setState({ activePanel: 'chat' });
const jumpToStage = (stage: string) => void useStageSessionStore.getState().jumpToStage(stage);

/** "作品产物": the active book's artifacts one file at a time, with the tools over them. */
export function ArtifactsPanel({ kind, pipeline, files: listed, activeRel, onSelect, workspaceId }: ArtifactsPanelProps) {
  const generating = useChatStore((s) => s.loading);
  const files = useMemo(() => filesWithPaths(listed), [listed]);
  const [trashOpen, setTrashOpen] = useState(false);
  const fiveMode = kind === 'five';
  const { main, cards } = useMemo(() => splitArtifactFiles(files), [files]);
  const shown = files.find((file) => file.rel === activeRel) ?? main[0] ?? files[0] ?? null;
  const rels = useMemo(() => files.map((file) => file.rel), [files]);
  const hint = useMemo(() => (fiveMode ? gapHint(chapterGaps(files)) : ''), [files, fiveMode]);
  const tools = useDeletionTools({ workspaceId, files, shownRel: shown?.rel ?? null, fiveMode });
  const chapter = shown ? manuscriptChapterOf(shown.rel, rels) : null;
  const annotations = useAnnotationPanel({ workspaceId, fiveMode, files, activeRel, onSelect });
  const reanchor = { reanchorTarget: annotations.reanchorTarget, onReanchorDone: annotations.onReanchorDone };

  const tabList = (list: OutlineFile[], label: (rel: string) => string) =>
    list.map((file) => (
      <FileTab
        key={file.rel}
        rel={file.rel}
        label={label(file.rel)}
        selected={file.rel === shown?.rel}
        tools={tools}
        onSelect={onSelect}
      />
    ));

  let viewer = null;
  if (shown && fiveMode && chapter !== null) {
    viewer = (
      <ManuscriptEditor
        workspaceId={workspaceId}
        chapter={chapter}
        rel={shown.rel}
        reanchorRequest={annotations.reanchorRequest}
        {...reanchor}
      />
    );
  } else if (shown) {
    viewer = (
      <ArtifactViewer
        rel={shown.rel}
        markdown={shown.markdown}
        annotatable={fiveMode && isAnnotatable(shown.rel)}
        {...reanchor}
      />
    );
  }

  return (
    <section className="panel-surface content-panel" aria-label="作品产物">
      <div className="panel-heading">
        <div>
          <span className="section-kicker">Artifacts</span>
          <h2>作品产物</h2>
        </div>
        <div className="panel-heading-actions">
          <DeletionButtons
            tools={tools}
            fiveMode={fiveMode}
            hasFiles={files.length > 0}
            shownRel={shown?.rel ?? null}
            generating={generating}
          />
          {fiveMode && !tools.batchMode ? (
            <button
              type="button"
              className="panel-trash-entry"
              title="查看删除重做移入回收站的产物，可恢复回原位"
              onClick={() => setTrashOpen(true)}
            >
              回收站
            </button>
          ) : null}
          {fiveMode && !tools.batchMode ? (
            <AnnotationEntryButton count={annotations.count} pending={annotations.pending} onClick={annotations.openDrawer} />
          ) : null}
          <button type="button" className="panel-back-chat" onClick={backToChat}>
            ← 返回对话
          </button>
        </div>
      </div>
      <div className="content-panel-body">
        <PipelineStageBar pipeline={pipeline} fileRels={rels} onStageJump={jumpToStage} />
        {files.length === 0 ? (
          <p className="outline-state">
            {kind === 'legacy' ? '旧版工作区：内容走旧面板数据，此处只读。' : '还没开始：从对话发起第一步后，产物会出现在这里。'}
          </p>
        ) : (
          <>
            <div className="outline-file-tabs" role="tablist" aria-label="产物文件">
              {tabList(main, artifactDisplayName)}
            </div>
            {cards.length ? (
              <div className="character-file-group" role="group" aria-label="人物卡">
                <span className="character-group-title">人物卡</span>
                <div className="outline-file-tabs character" role="tablist" aria-label="人物卡">
                  {tabList(cards, characterDisplayName)}
                </div>
              </div>
            ) : null}
            {tools.batchMode ? (
              <BatchBar tools={tools} generating={generating} />
            ) : hint ? (
              <p className="outline-gap-hint">{hint}</p>
            ) : null}
            {viewer}
          </>
        )}
      </div>
      <DeletionDialogs tools={tools} />
      <TrashDialog open={trashOpen} workspaceId={workspaceId} onClose={() => setTrashOpen(false)} />
      <AnnotationDrawer {...annotations.drawer} />
    </section>
  );
}

function FileTab({
  rel,
  label,
  selected,
  tools,
  onSelect,
}: {
  rel: string;
  label: string;
  selected: boolean;
  tools: DeletionTools;
  onSelect: (rel: string) => void;
}) {
  if (!tools.batchMode) {
    return (
      <button
        type="button"
        role="tab"
        className={cn('outline-file-tab', selected && 'active')}
        aria-selected={selected}
        onClick={() => onSelect(rel)}
      >
        {label}
      </button>
    );
  }
  const picked = tools.picked.includes(rel);
  // A file without a kind can never join a pick, so it counts as another kind.
  const locked = tools.pickedKind !== null && artifactKind(rel) !== tools.pickedKind;
  return (
    <button
      type="button"
      role="tab"
      className={cn('outline-file-tab batch', picked && 'picked', locked && 'locked')}
      aria-selected={false}
      disabled={locked}
      title={locked ? '只能批量勾选同类产物（先勾的是其他类型）' : undefined}
      onClick={() => tools.togglePick(rel)}
    >
      {picked ? `✓ ${label}` : label}
    </button>
  );
}
