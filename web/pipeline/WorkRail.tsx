import { ChevronsRight, PanelRight, X } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useChatStore } from '../engine/useChatStore';
import type { OutlineFile, PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { artifactDisplayName, filesWithPaths } from './artifactPaths';
import { refreshContent } from './contentRefresh';
import { currentStageIndex, isStageDone, nextUnitOf, normalizeStageName, phaseVerb, writingStages } from './stages';
import { useContentStore } from './useContentStore';
import { NARROW_LAYOUT_QUERY, useWorkRailStore } from './useWorkRailStore';
import './workRail.css';

const PLACEHOLDER = '开始对话后，进度会在这里出现。';
const LATEST_COUNT = 5;

function narrowQuery(): MediaQueryList | null {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_LAYOUT_QUERY) : null;
}

/** Whether the window is narrow; while it is (and whenever it becomes so) the rail falls back to mini. */
function useNarrowLayout(): boolean {
  const [narrow, setNarrow] = useState(() => narrowQuery()?.matches ?? false);
  useEffect(() => {
    const query = narrowQuery();
    if (!query) return;
    const apply = (matches: boolean) => {
      setNarrow(matches);
      if (matches) useWorkRailStore.getState().setFloatMode('mini');
    };
    apply(query.matches);
    const onChange = (event: MediaQueryListEvent) => apply(event.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return narrow;
}

function PhaseChip({ phase }: { phase: string }) {
  return <span className={`work-rail-phase ${phase}`}>{phaseVerb(phase)}</span>;
}

function LegacyChip() {
  return <span className="work-rail-phase legacy">旧版工作区</span>;
}

interface Progress {
  five: boolean;
  pipeline: PipelineState | null;
  rels: string[];
  current: number;
  waiting: number;
  lastFile: string;
  nextLine: string;
}

function progressOf(pipeline: PipelineState | null, files: OutlineFile[]): Progress {
  const five = pipeline?.kind === 'five';
  const rels = files.map((file) => file.rel);
  const awaiting = pipeline?.awaiting;
  const waiting = five && awaiting && typeof awaiting === 'object' ? Object.keys(awaiting).length : 0;
  return {
    five,
    pipeline,
    rels,
    current: five ? currentStageIndex(pipeline, rels) : -1,
    waiting,
    lastFile: files.length > 0 ? artifactDisplayName(files[files.length - 1].rel) : '',
    nextLine: waiting > 0 ? '⏸ 等你拍板' : `接下来写：${normalizeStageName(nextUnitOf(pipeline))}`,
  };
}

function MiniCard({ progress, loading }: { progress: Progress; loading: boolean }) {
  const { pipeline, current, lastFile, nextLine } = progress;
  if (!pipeline) return <span className="work-rail-placeholder">{PLACEHOLDER}</span>;
  if (pipeline.kind === 'legacy') {
    return (
      <>
        <span className="work-rail-mini-head">
          <LegacyChip />
        </span>
        <span className="work-rail-mini-next">旧版结构，只读查看</span>
      </>
    );
  }
  const stage = current >= 0 ? writingStages[current] : null;
  return (
    <>
      <span className="work-rail-mini-head">
        <PhaseChip phase={String(pipeline.phase)} />
        {loading ? (
          <span className="work-rail-mini-spinner" role="img" aria-label="生成中">
            ⟳
          </span>
        ) : null}
      </span>
      {stage ? <span className="work-rail-mini-step">{`第 ${current + 1} 步 · ${stage.label}`}</span> : null}
      <span className="work-rail-mini-next">{nextLine}</span>
      {lastFile ? <span className="work-rail-mini-artifact">{`刚写完：${lastFile}`}</span> : null}
    </>
  );
}

function ProgressBox({ progress, files }: { progress: Progress; files: OutlineFile[] }) {
  const { pipeline, rels, current, lastFile, nextLine } = progress;
  let body;
  if (!pipeline) {
    body = <p className="work-rail-placeholder">{PLACEHOLDER}</p>;
  } else if (pipeline.kind === 'legacy') {
    body = (
      <>
        <div className="work-rail-progress-head">
          <LegacyChip />
        </div>
        <p className="work-rail-next">旧版结构，只读查看</p>
      </>
    );
  } else {
    const latest = files.slice(-LATEST_COUNT).reverse();
    const open = (rel: string) => {
      useContentStore.getState().setActiveOutlineRel(rel);
      useWorkspaceStore.setState({ activePanel: 'artifacts' });
    };
    body = (
      <>
        <div className="work-rail-progress-head">
          <PhaseChip phase={String(pipeline.phase)} />
        </div>
        <ol className="work-rail-steps">
          {writingStages.map((stage) => {
            const state = isStageDone(stage.n, rels) ? 'done' : stage.n === current ? 'active' : 'todo';
            return (
              <li key={stage.phase} className={`work-rail-step ${state}`}>
                <span className="work-rail-step-mark" aria-hidden="true">
                  {state === 'done' ? '✓' : state === 'active' ? '●' : '○'}
                </span>
                <span className="work-rail-step-name">{stage.label}</span>
                <span className="work-rail-step-hint">{stage.hint}</span>
              </li>
            );
          })}
        </ol>
        <p className="work-rail-next">{nextLine}</p>
        {latest.length > 0 ? (
          <div className="work-rail-artifacts">
            <span className="work-rail-artifacts-title">最新产物</span>
            <ul aria-label="最新产物">
              {latest.map((file) => (
                <li key={file.rel}>
                  <button type="button" className="work-rail-artifact" title={file.rel} onClick={() => open(file.rel)}>
                    {artifactDisplayName(file.rel)}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        {lastFile ? <p className="work-rail-next">{`刚写完：${lastFile}`}</p> : null}
      </>
    );
  }
  return (
    <section className="work-rail-progress" aria-label="创作进度">
      {body}
    </section>
  );
}

/** The floating panel of the active book's progress: closed (a button), mini (a card) or expanded. */
export function WorkRail() {
  const floatMode = useWorkRailStore((s) => s.floatMode);
  const pollError = useWorkRailStore((s) => s.pollError);
  const listed = useContentStore((s) => s.outlineFiles);
  const files = useMemo(() => filesWithPaths(listed), [listed]);
  const pipeline = useContentStore((s) => s.outlinePipeline);
  const loading = useChatStore((s) => s.loading);
  const narrow = useNarrowLayout();
  const setFloatMode = useWorkRailStore.getState().setFloatMode;
  const progress = progressOf(pipeline, files);

  if (floatMode === 'closed') {
    return (
      <button type="button" className="work-rail-fab" aria-label="展开作品浮窗" title="展开作品浮窗" onClick={() => setFloatMode('mini')}>
        <PanelRight size={18} aria-hidden="true" />
      </button>
    );
  }

  const close = (
    <button type="button" className="work-rail-close-toggle" aria-label="关闭作品浮窗" title="关闭作品浮窗" onClick={() => setFloatMode('closed')}>
      <X size={14} aria-hidden="true" />
    </button>
  );

  if (floatMode === 'mini') {
    return (
      <aside className="work-rail mini" aria-label="作品">
        <button
          type="button"
          className="work-rail-mini-card"
          aria-label="展开作品详情"
          title={narrow ? '窗口太窄，拉宽后可展开' : '展开作品浮窗详情'}
          disabled={narrow}
          onClick={() => setFloatMode('expanded')}
        >
          <MiniCard progress={progress} loading={loading} />
        </button>
        {close}
      </aside>
    );
  }

  const retry = () => {
    const workspaceId = useWorkspaceStore.getState().activeWorkspaceId;
    if (workspaceId) void refreshContent(workspaceId);
  };
  return (
    <aside className="work-rail" aria-label="作品">
      <div className="work-rail-head">
        <span className="work-rail-title">作品</span>
        <span className="work-rail-head-actions">
          <button
            type="button"
            className="work-rail-collapse-toggle"
            aria-label="收起作品浮窗"
            title="收起作品浮窗"
            onClick={() => setFloatMode('mini')}
          >
            <ChevronsRight size={14} aria-hidden="true" />
          </button>
          {close}
        </span>
      </div>
      <div className="work-rail-body">
        {pollError ? (
          <div className="work-rail-error" role="alert">
            <span>状态获取失败</span>
            <button type="button" onClick={retry}>
              重试
            </button>
          </div>
        ) : null}
        <ProgressBox progress={progress} files={files} />
      </div>
    </aside>
  );
}
