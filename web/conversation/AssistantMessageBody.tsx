import { memo, useEffect, useMemo, useState, type ReactNode } from 'react';
import { executionPhaseOf } from '../engine/executionPhase';
import type { ChatMessage } from '../engine/messages';
import { runningToolLabel } from '../engine/rows';
import type { StageFlow } from '../engine/stageFlow';
import { useChatStore } from '../engine/useChatStore';
import { useWorkRailStore } from '../pipeline/useWorkRailStore';
import { clockNow, formatDuration } from './duration';
import {
  bootingLines,
  buildCountOf,
  deliveryFollowUp,
  deliveryLines,
  deliverySummary,
  errorLineFor,
  failedFollowUp,
  pickRandomLine,
  resumeLines,
  stoppedFollowUp,
  stoppedLine,
} from './persona';
import { RowTimeline, ThoughtTimeline } from './Timelines';
import './cards.css';

// The body of an assistant message, by its display phase: the waiting bubble, the status card that folds open
// onto the run's timeline, the answer text and the closing card. The closing card has its place (an empty block,
// its margins collapse through it) from the first read on: a card appended right after the answer took the
// answer's place as its parent's last child, and the page styled the whole answer again for it, a frame or more
// for a long one, just as its run ended.

const BOOTING_ROTATION_MS = 3000;
const STATUS_TICK_MS = 1000;

export function BootingBubble() {
  // A thread that already held a finished exchange greets the run as a continuation.
  const hasHistory = useChatStore((s) => s.hasHistory);
  const lines = hasHistory ? resumeLines : bootingLines;
  const [index, setIndex] = useState(() => pickRandomLine(lines).index);
  useEffect(() => {
    const timer = setTimeout(() => setIndex((current) => pickRandomLine(lines, current).index), BOOTING_ROTATION_MS);
    return () => clearTimeout(timer);
  }, [index, lines]);
  return (
    <div className="quelt-booting" data-phase="booting">
      <span className="quelt-booting-avatar" aria-hidden="true">
        ◎
      </span>
      <div className="quelt-booting-body">
        <span className="quelt-booting-text">{lines[index] ?? lines[0]}</span>
        <span className="quelt-booting-dots" aria-hidden="true">
          <span className="quelt-dot" />
          <span className="quelt-dot" />
          <span className="quelt-dot" />
        </span>
      </div>
    </div>
  );
}

export type StatusTone = 'running' | 'completed' | 'failed';

export interface ExecStatusCardProps {
  message: ChatMessage;
  /** Live: the card ticks and shows how long the work has run. */
  loading?: boolean;
  /** A fixed line in place of the live text. */
  summary?: string;
  tone?: StatusTone;
  children?: ReactNode;
  defaultOpen?: boolean;
  /** Stay open when loading ends (a run that pauses on a question). */
  keepOpenOnEnd?: boolean;
}

function liveText(message: ChatMessage, loading: boolean): string {
  const tools = message.tools ?? [];
  const label = runningToolLabel(tools);
  let text = label ? `正在${label}` : '正在思考';
  if (loading) {
    const start = tools.findLast((t) => t.status === 'running')?.startedAt ?? message.thoughts?.[0]?.startedAt;
    if (start !== undefined) text += ` · 已 ${formatDuration(clockNow() - start)}`;
  }
  return text;
}

export function ExecStatusCard({
  message,
  loading = false,
  summary,
  tone,
  children,
  defaultOpen = false,
  keepOpenOnEnd = false,
}: ExecStatusCardProps) {
  const [open, setOpen] = useState(defaultOpen);
  const [wasLoading, setWasLoading] = useState(loading);
  const [, setTick] = useState(0);
  if (wasLoading !== loading) {
    setWasLoading(loading);
    if (wasLoading && !keepOpenOnEnd) setOpen(false);
  }
  useEffect(() => {
    if (!loading) return;
    const timer = setInterval(() => setTick((n) => n + 1), STATUS_TICK_MS);
    return () => clearInterval(timer);
  }, [loading]);

  const shownTone = tone ?? (loading ? 'running' : 'completed');
  const hasDetail = children !== undefined && children !== null && children !== false;
  const text = summary ?? liveText(message, loading);
  return (
    <div className="exec-status-card" data-tone={shownTone} data-testid="exec-status-card">
      <button
        type="button"
        className="exec-status-line"
        data-testid="exec-status-line"
        disabled={!hasDetail}
        aria-expanded={hasDetail ? open : undefined}
        onClick={() => setOpen(!open)}
      >
        <span className="exec-status-dot" data-tone={shownTone} aria-hidden="true" />
        <span className="exec-status-text">{text}</span>
        {hasDetail ? (
          <span className="exec-status-caret" aria-hidden="true">
            {open ? '▴' : '▾'}
          </span>
        ) : null}
      </button>
      {open && hasDetail ? <div className="exec-status-detail">{children}</div> : null}
    </div>
  );
}

export function DeliveryCard({ stageFlow }: { stageFlow: StageFlow | null }) {
  const [title] = useState(() => pickRandomLine(deliveryLines).text);
  const builds = buildCountOf(stageFlow);
  const duration = formatDuration(stageFlow?.totalDurationMs);
  return (
    <div className="quelt-delivery" data-phase="delivering">
      <div className="quelt-delivery-header">
        <span className="quelt-delivery-sparkle" aria-hidden="true">
          ✨
        </span>
        <span className="quelt-delivery-title">{title}</span>
      </div>
      {builds !== undefined || duration !== undefined ? (
        <div className="quelt-delivery-summary">
          {builds !== undefined && builds > 0 ? <span className="quelt-delivery-stat">{builds} 轮构建</span> : null}
          {duration !== undefined ? <span className="quelt-delivery-stat">耗时 {duration}</span> : null}
        </div>
      ) : null}
      <div className="quelt-delivery-actions">
        <button
          type="button"
          className="quelt-delivery-view-button"
          onClick={() => useWorkRailStore.getState().revealDelivery()}
        >
          查看新作品
        </button>
      </div>
      <p className="quelt-delivery-interaction">{deliveryFollowUp}</p>
    </div>
  );
}

export function FailedCard({ message, onRetry, disabled = false }: { message: ChatMessage; onRetry: () => void; disabled?: boolean }) {
  return (
    <div className="quelt-failed" data-phase="failed">
      <p className="quelt-failed-copy">{errorLineFor(message.content)}</p>
      <p className="quelt-failed-action">{failedFollowUp}</p>
      <button type="button" className="quelt-retry-button" disabled={disabled} onClick={onRetry}>
        ↻ 再试一次
      </button>
    </div>
  );
}

export function StoppedCard({ onRetry, disabled = false }: { onRetry: () => void; disabled?: boolean }) {
  return (
    <div className="quelt-stopped" data-phase="stopped">
      <p className="quelt-stopped-copy">{stoppedLine}</p>
      <p className="quelt-stopped-action">{stoppedFollowUp}</p>
      <button type="button" className="quelt-retry-button" disabled={disabled} onClick={onRetry}>
        ↻ 继续
      </button>
    </div>
  );
}

export interface AssistantMessageBodyProps {
  message: ChatMessage;
  loading: boolean;
  stageFlow: StageFlow | null;
  onRetry: () => void;
  /** The retry buttons wait (a stage change is under way). */
  retryDisabled?: boolean;
}

/** Fixed line, tone and closing card of every phase past "thinking". */
const endings = {
  asking: { summary: '已暂停 · 等你回答', tone: 'completed' },
  answered: { summary: '✓ 已拍板', tone: 'completed' },
  delivering: { summary: '', tone: 'completed' },
  failed: { summary: '✗ 没能完成', tone: 'failed' },
  stopped: { summary: '已停下', tone: 'completed' },
} as const;

export const AssistantMessageBody = memo(function AssistantMessageBody({
  message,
  loading,
  stageFlow,
  onRetry,
  retryDisabled = false,
}: AssistantMessageBodyProps) {
  const phase = message.executionPhase ?? executionPhaseOf(message);
  const rows = message.rows;
  const hasRows = rows !== undefined && rows.length > 0;
  // The answer is the last text row that says something; the other rows stay in the card.
  const { answerRows, timelineRows } = useMemo(() => {
    if (!rows || rows.length === 0) return { answerRows: null, timelineRows: null };
    const answer = rows.findLast((r) => r.kind === 'text' && (r.text ?? '') !== '');
    return { answerRows: answer ? [answer] : null, timelineRows: answer ? rows.filter((r) => r !== answer) : rows };
  }, [rows]);

  const hasThoughts = (message.thoughts?.length ?? 0) > 0;
  const timeline = timelineRows ? (
    <RowTimeline rows={timelineRows} />
  ) : hasThoughts ? (
    <ThoughtTimeline message={message} loading={loading} />
  ) : null;
  const awaiting = message.awaitingInput !== undefined;
  const cardOptions = hasRows ? { defaultOpen: loading || awaiting, keepOpenOnEnd: awaiting } : {};
  const answer = answerRows ? <RowTimeline key="answer" rows={answerRows} /> : null;

  if (phase === 'booting') return timeline ?? <BootingBubble />;
  if (phase === 'thinking') {
    return (
      <>
        <ExecStatusCard key="status" message={message} loading={loading} {...cardOptions}>
          {timeline ?? <ThoughtTimeline message={message} loading={loading} />}
        </ExecStatusCard>
        {answer}
        <div key="closing" className="quelt-closing" />
      </>
    );
  }
  if (!(phase in endings)) return null;
  const ending = endings[phase as keyof typeof endings];
  return (
    <>
      <ExecStatusCard
        key="status"
        message={message}
        summary={phase === 'delivering' ? deliverySummary(stageFlow) : ending.summary}
        tone={ending.tone}
        {...cardOptions}
      >
        {timeline}
      </ExecStatusCard>
      {answer}
      <div key="closing" className="quelt-closing">
        {phase === 'delivering' ? <DeliveryCard stageFlow={stageFlow} /> : null}
        {phase === 'failed' ? <FailedCard message={message} onRetry={onRetry} disabled={retryDisabled} /> : null}
        {phase === 'stopped' ? <StoppedCard onRetry={onRetry} disabled={retryDisabled} /> : null}
      </div>
    </>
  );
});
