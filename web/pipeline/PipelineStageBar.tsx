import { useEffect, useRef, useState } from 'react';
import type { PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { currentStageIndex, isPipelineReady, isStageDone, nextUnitOf, normalizeStageName, phaseVerb, writingStages } from './stages';
import './pipelineStageBar.css';

/** A second click on an armed step within this time confirms the jump back. */
export const STAGE_JUMP_CONFIRM_MS = 3_000;

export interface PipelineStageBarProps {
  pipeline: PipelineState | null;
  fileRels: string[];
  onStageJump?: (stage: string) => void;
}

function statusOf(pipeline: PipelineState) {
  const awaiting = pipeline.awaiting;
  if (awaiting && typeof awaiting === 'object' && Object.keys(awaiting).length > 0) {
    return <span className="pipeline-awaiting">⏸ 等你拍板</span>;
  }
  const next = pipeline.ready && typeof pipeline.ready === 'object' ? pipeline.ready.next : undefined;
  if (isPipelineReady(pipeline) && typeof next === 'string' && next !== '') {
    return <span className="pipeline-ready">✅ 已齐全，可进入下一步</span>;
  }
  return <span className="pipeline-hint">{`接下来写：${normalizeStageName(nextUnitOf(pipeline))}`}</span>;
}

/** Where the book stands in its five stages; a done stage can be gone back to with a confirming second click. */
export function PipelineStageBar({ pipeline, fileRels, onStageJump }: PipelineStageBarProps) {
  // The jump acts on the active book, so an armed step belongs to the book it was armed in: the bar stays on
  // screen across a switch, and a click in the next book must not confirm the previous one's.
  const book = useWorkspaceStore((s) => s.activeWorkspaceId);
  const [armedStep, setArmedStep] = useState<{ n: number; book: string } | null>(null);
  const armed = armedStep?.book === book ? armedStep.n : null;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancelTimer, []);
  // Coming back to the book does not bring its armed step back either.
  if (armedStep && armedStep.book !== book) setArmedStep(null);

  if (!pipeline || (pipeline.kind !== 'five' && pipeline.kind !== 'legacy')) return null;
  if (pipeline.kind === 'legacy') {
    return (
      <div className="pipeline-stage-bar legacy">
        <span className="pipeline-phase legacy">旧版工作区</span>
        <span className="pipeline-hint">只读模式</span>
      </div>
    );
  }

  const phase = String(pipeline.phase);
  const current = currentStageIndex(pipeline, fileRels);
  const click = (n: number, stagePhase: string) => {
    cancelTimer();
    if (armed === n) {
      setArmedStep(null);
      onStageJump?.(stagePhase);
      return;
    }
    setArmedStep({ n, book });
    timer.current = setTimeout(() => {
      timer.current = null;
      setArmedStep(null);
    }, STAGE_JUMP_CONFIRM_MS);
  };

  return (
    <div className="pipeline-stage-bar" role="status" aria-label="创作进度">
      <span className={`pipeline-phase ${phase}`}>{phaseVerb(phase)}</span>
      <ol className="pipeline-steps">
        {writingStages.map((stage) => {
          const done = isStageDone(stage.n, fileRels);
          const active = stage.n === current;
          const jumpable = !!onStageJump && done && !active;
          const isArmed = armed === stage.n;
          const tooltip = jumpable
            ? isArmed
              ? `再点一次确认回到「${stage.label}」`
              : `回到${stage.label}（段间切换需确认）`
            : `第 ${stage.n + 1} 步·${stage.label}——${stage.hint}`;
          const classes = ['pipeline-step', done && 'done', active && 'active', jumpable && 'jumpable', isArmed && 'armed'];
          const content = (
            <>
              <span className="pipeline-step-n">{stage.n + 1}</span>
              <span className="pipeline-step-label">{isArmed ? `回${stage.label}？` : stage.label}</span>
            </>
          );
          return (
            <li key={stage.phase} className={classes.filter(Boolean).join(' ')} title={tooltip}>
              {jumpable ? (
                <button type="button" className="pipeline-step-jump" aria-label={tooltip} onClick={() => click(stage.n, stage.phase)}>
                  {content}
                </button>
              ) : (
                content
              )}
            </li>
          );
        })}
      </ol>
      {statusOf(pipeline)}
    </div>
  );
}
