import { useState } from 'react';
import { useChatStore } from '../engine/useChatStore';
import { stageLabel, writingStages } from '../pipeline/stages';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { cn } from '../core/cn';
import { DEFAULT_GUIDE_TEXT, openStageArtifacts, stageGuideFor } from './stageGuide';

// The conversation's ties to the five stages: the bar in its heading, the guide of an empty conversation and
// the card that offers the next stage.

export interface ChatStageBarProps {
  onOpenStageHistory: (stage: string) => void;
  onRestart: () => Promise<void>;
}

export function ChatStageBar({ onOpenStageHistory, onRestart }: ChatStageBarProps) {
  const pipeline = useContentStore((s) => s.outlinePipeline);
  const loading = useChatStore((s) => s.loading);
  const [restarting, setRestarting] = useState(false);

  const restart = async () => {
    if (loading || restarting) return;
    setRestarting(true);
    try {
      await onRestart();
    } catch {
      // The stage session reports its own failure.
    } finally {
      setRestarting(false);
    }
  };

  const awaiting = pipeline?.awaiting && typeof pipeline.awaiting === 'object' && Object.keys(pipeline.awaiting).length > 0;
  return (
    <div className="stage-bar" role="navigation" aria-label="创作阶段">
      {pipeline?.kind === 'five' ? (
        <ol className="stage-bar-steps">
          {writingStages.map((stage) => {
            const current = stage.phase === pipeline.phase;
            return (
              <li key={stage.phase} className={cn('stage-bar-step', current && 'current')}>
                <button
                  type="button"
                  className="stage-bar-name"
                  disabled={current}
                  title={current ? '当前阶段' : `查看${stage.label}阶段的历史对话`}
                  onClick={() => onOpenStageHistory(stage.phase)}
                >
                  {stage.label}
                </button>
                {current && awaiting ? <span className="stage-bar-awaiting">等你拍板</span> : null}
              </li>
            );
          })}
        </ol>
      ) : (
        <span className="stage-bar-placeholder">{pipeline?.kind === 'legacy' ? '旧版工作区' : '准备中…'}</span>
      )}
      <button
        type="button"
        className="stage-bar-restart"
        disabled={loading || restarting}
        title={loading ? '生成中，不能重新开始' : '清空重来：归档当前对话，开一个新的本阶段对话'}
        onClick={() => void restart()}
      >
        {restarting ? '重开中…' : '重新开始'}
      </button>
    </div>
  );
}

export function StageGuide({ phase, onPickSuggestion }: { phase: string; onPickSuggestion: (text: string) => void }) {
  const entry = stageGuideFor(phase);
  return (
    <div className="stage-guide" data-testid="stage-guide">
      <p className="stage-guide-text">{entry?.text ?? DEFAULT_GUIDE_TEXT}</p>
      {entry ? (
        <div className="stage-guide-suggestions">
          {entry.suggestions.map((text) => (
            <button key={text} type="button" className="stage-guide-chip" onClick={() => onPickSuggestion(text)}>
              {text}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

const displayName = (stage: string) => stageLabel(stage) ?? stage;

export function StageTransitionCard({ onOpenStageHistory }: { onOpenStageHistory: (stage: string) => void }) {
  const pending = useStageSessionStore((s) => s.pendingTransition);
  if (!pending) return null;
  const to = displayName(pending.toStage);
  const from = displayName(pending.fromStage);
  const title = pending.sourceStage ? `应${displayName(pending.sourceStage)}申请，回到${to}` : `${from}已齐全，可进入${to}`;
  return (
    <div className="stage-transition-card" role="status" data-testid="stage-transition-card">
      <div className="stage-transition-head">
        <span className="stage-transition-check">✅</span>
        <span className="stage-transition-title">{title}</span>
      </div>
      <button
        type="button"
        className="stage-transition-primary"
        onClick={() => void useStageSessionStore.getState().confirmTransition()}
      >
        进入{to}
      </button>
      <div className="stage-transition-links">
        <button type="button" onClick={() => openStageArtifacts(pending.fromStage)}>
          查看{from}产物
        </button>
        <span aria-hidden="true">·</span>
        <button type="button" onClick={() => onOpenStageHistory(pending.fromStage)}>
          翻{from}历史
        </button>
      </div>
    </div>
  );
}
