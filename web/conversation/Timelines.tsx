import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { ChatMessage, ToolCallEntry } from '../engine/messages';
import { agentDisplayNames, runningToolLabel, type MessageRow, type ThoughtSegment } from '../engine/rows';
import { MarkdownBlocks, MarkdownView } from '../core/markdown';
import { clockNow, completeLines, formatDuration } from './duration';
import './timelines.css';

// The run's steps inside the status card: thought segments and tool calls (older protocol) or live rows.
// No view keeps a timer: elapsed times are read from the clock whenever a view renders.

type DotStatus = 'running' | 'completed' | 'failed';

function StatusDot({ status }: { status: DotStatus }) {
  return <span className="quelt-status-dot" data-status={status} aria-hidden="true" />;
}

const displayName = (key: string) => (Object.hasOwn(agentDisplayNames, key) ? agentDisplayNames[key] : key);

const lastRunning = (tools: readonly ToolCallEntry[]) => tools.findLast((t) => t.status === 'running');

// --- Thought and reasoning text ---------------------------------------------------------------------------

const PARA_CHUNK = 64;

/** The paragraphs of a live text, extended with each newly completed line instead of re-split per update. */
class LineParagraphs {
  private source = '';
  private chunks: string[][] = [];

  update(text: string): { chunks: readonly string[][]; partial: string } {
    if (!text.startsWith(this.source)) {
      this.source = '';
      this.chunks = [];
    }
    const end = text.lastIndexOf('\n');
    const fresh = end < this.source.length ? '' : text.slice(this.source.length, end);
    if (end >= this.source.length) {
      let chunks = this.chunks;
      for (const line of fresh.split('\n')) {
        const para = line.trim();
        if (!para) continue;
        const last = chunks[chunks.length - 1];
        if (!last || last.length >= PARA_CHUNK) chunks = [...chunks, [para]];
        else chunks = [...chunks.slice(0, -1), [...last, para]];
      }
      this.chunks = chunks;
      this.source = text.slice(0, end + 1);
    }
    return { chunks: this.chunks, partial: text.slice(this.source.length).trim() };
  }
}

const ParagraphChunk = memo(function ParagraphChunk({ paras }: { paras: readonly string[] }) {
  return paras.map((para, i) => (
    <p key={i} className="quelt-thought-para">
      {para}
    </p>
  ));
});

function LiveParagraphs({ text }: { text: string }) {
  const [splitter] = useState(() => new LineParagraphs());
  const { chunks, partial } = useMemo(() => splitter.update(text), [splitter, text]);
  return (
    <>
      {chunks.map((paras, i) => (
        <ParagraphChunk key={i} paras={paras} />
      ))}
      {partial ? <p className="quelt-thought-para">{partial}</p> : null}
    </>
  );
}

/**
 * Follows the bottom while the reader is within 2 px of it; scrolling up to read stops the following. The box
 * scrolls once per animation frame, however many updates the frame brings: reading its height lays the page out.
 */
function useStickToBottom(text: string, live: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const frame = useRef(0);
  useLayoutEffect(() => {
    if (!stick.current || frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = box.current;
      if (el && stick.current) el.scrollTop = el.scrollHeight;
    });
  }, [text, live]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  const onScroll = () => {
    const el = box.current;
    if (el) stick.current = el.scrollHeight - el.clientHeight - el.scrollTop <= 2;
  };
  return { box, onScroll };
}

function ThoughtTextView({ text, live, testId }: { text: string; live: boolean; testId: string }) {
  const { box, onScroll } = useStickToBottom(text, live);
  return (
    <div ref={box} className="quelt-thought-text" data-testid={testId} onScroll={onScroll}>
      {live ? (
        <LiveParagraphs text={text} />
      ) : (
        <div className="quelt-thought-markdown">
          <MarkdownView>{text}</MarkdownView>
        </div>
      )}
    </div>
  );
}

export interface ThoughtTextProps {
  text: string;
  live: boolean;
}

export function ThoughtText(props: ThoughtTextProps) {
  return <ThoughtTextView {...props} testId="quelt-thought-text" />;
}

export function RowThoughtText(props: ThoughtTextProps) {
  return <ThoughtTextView {...props} testId="row-thought-text" />;
}

// --- Thought and reasoning rows -----------------------------------------------------------------------------

interface ThoughtLikeProps {
  status: string;
  streaming: boolean;
  broken: boolean;
  label?: string;
  startedAt: number;
  endedAt?: number;
  text: string;
  triggerTestId: string;
  TextView: (props: ThoughtTextProps) => ReactNode;
}

function ThoughtLikeRow({ status, streaming, broken, label, startedAt, endedAt, text, triggerTestId, TextView }: ThoughtLikeProps) {
  // Open while streaming, folded after; once the user clicks, their choice wins.
  const [chosen, setChosen] = useState<boolean | null>(null);
  const open = chosen ?? streaming;
  let title: ReactNode;
  if (streaming) title = <span className="quelt-thought-live-title">正在思考</span>;
  else if (broken) title = <span className="quelt-thought-live-title quelt-thought-interrupted">思考中断</span>;
  else title = <span className="quelt-thought-done-title">思考 · {formatDuration(endedAt === undefined ? 0 : endedAt - startedAt)}</span>;
  return (
    <div className="quelt-thought-row" data-status={status}>
      <button
        type="button"
        className="quelt-thought-trigger"
        data-testid={triggerTestId}
        aria-expanded={open}
        onClick={() => setChosen(!open)}
      >
        <StatusDot status={streaming ? 'running' : broken ? 'failed' : 'completed'} />
        {label ? <span className="quelt-thought-label">{label}</span> : null}
        {title}
        <span className="quelt-thought-caret" aria-hidden="true">
          {open ? '▴' : '▾'}
        </span>
      </button>
      {open ? <TextView text={streaming ? completeLines(text) : text} live={streaming} /> : null}
    </div>
  );
}

export const ThoughtRowView = memo(function ThoughtRowView({ seg }: { seg: ThoughtSegment }) {
  return (
    <ThoughtLikeRow
      status={seg.status}
      streaming={seg.status === 'streaming'}
      broken={seg.status === 'interrupted'}
      label={seg.label}
      startedAt={seg.startedAt}
      endedAt={seg.endedAt}
      text={seg.text}
      triggerTestId={`quelt-thought-trigger-${seg.id}`}
      TextView={ThoughtText}
    />
  );
});

export const ReasoningRowView = memo(function ReasoningRowView({ row }: { row: MessageRow }) {
  return (
    <ThoughtLikeRow
      status={row.status}
      streaming={row.status === 'streaming'}
      broken={row.status === 'interrupted' || row.status === 'failed'}
      label={row.label}
      startedAt={row.startedAt}
      endedAt={row.endedAt}
      text={row.text ?? ''}
      triggerTestId={`row-thought-trigger-${row.id}`}
      TextView={RowThoughtText}
    />
  );
});

// --- Tool lines -------------------------------------------------------------------------------------------

interface ToolLineProps {
  status: string;
  mark: string;
  name: string;
  running: boolean;
  startedAt: number;
  endedAt?: number;
  testId: string;
}

function ToolLine({ status, mark, name, running, startedAt, endedAt, testId }: ToolLineProps) {
  const now = clockNow();
  const elapsed = running ? `已 ${formatDuration(now - startedAt)}` : formatDuration((endedAt ?? now) - startedAt);
  return (
    <div className="quelt-tool-row" data-status={status} data-testid={testId}>
      <span className="quelt-tool-row-mark" aria-hidden="true">
        {mark}
      </span>
      <span className="quelt-tool-row-name">{name}</span>
      <span className="quelt-tool-row-elapsed">{elapsed}</span>
    </div>
  );
}

// A running line shows a moving time, so it renders with every update; a finished one only when it changes.
const sameFinishedTool = (a: { tool: ToolCallEntry }, b: { tool: ToolCallEntry }) =>
  a.tool === b.tool && b.tool.status !== 'running';
const sameFinishedRow = (a: { row: MessageRow }, b: { row: MessageRow }) => a.row === b.row && b.row.status !== 'streaming';

export const ToolCallRowView = memo(function ToolCallRowView({ tool }: { tool: ToolCallEntry }) {
  const subagent = tool.subagentType && tool.subagentType !== tool.name ? `（${displayName(tool.subagentType)}）` : '';
  return (
    <ToolLine
      status={tool.status}
      mark={tool.status === 'done' ? '✓' : tool.status === 'failed' ? '✗' : '●'}
      name={displayName(tool.name) + subagent}
      running={tool.status === 'running'}
      startedAt={tool.startedAt ?? clockNow()}
      endedAt={tool.endedAt}
      testId={`quelt-tool-row-${tool.key}`}
    />
  );
}, sameFinishedTool);

const toolRowStatus: Record<MessageRow['status'], string> = {
  streaming: 'running',
  complete: 'done',
  failed: 'failed',
  interrupted: 'failed',
};

export const ToolRowView = memo(function ToolRowView({ row }: { row: MessageRow }) {
  return (
    <ToolLine
      status={toolRowStatus[row.status]}
      mark={row.status === 'complete' ? '✓' : row.status === 'failed' ? '✗' : '●'}
      name={row.toolName ? displayName(row.toolName) : '工具'}
      running={row.status === 'streaming'}
      startedAt={row.startedAt}
      endedAt={row.endedAt}
      testId={`row-tool-${row.id}`}
    />
  );
}, sameFinishedRow);

// --- Text and sub-agent rows --------------------------------------------------------------------------------

export const TextRowView = memo(function TextRowView({ row }: { row: MessageRow }) {
  return (
    <div className="quelt-text-row" data-status={row.status} data-testid={`quelt-text-row-${row.id}`}>
      <MarkdownBlocks text={row.text ?? ''} omitted={row.omitted} streaming={row.status === 'streaming'} />
    </div>
  );
});

const subagentStatusWord: Record<MessageRow['status'], string> = {
  streaming: '进行中 · 已 ',
  failed: '失败 · ',
  interrupted: '中断 · ',
  complete: '完成 · ',
};

export const SubagentRowView = memo(function SubagentRowView({ row }: { row: MessageRow }) {
  const [open, setOpen] = useState(false);
  const streaming = row.status === 'streaming';
  const now = clockNow();
  const duration = formatDuration((streaming ? now : (row.endedAt ?? now)) - row.startedAt);
  const hasSummary = row.summary !== undefined && row.summary !== '';
  const dot: DotStatus = streaming ? 'running' : row.status === 'complete' ? 'completed' : 'failed';
  return (
    <div className="quelt-subagent-row" data-status={row.status}>
      <button
        type="button"
        className="quelt-subagent-trigger"
        data-testid={`row-subagent-${row.id}`}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <StatusDot status={dot} />
        <span className="quelt-subagent-name">{row.subagentType ? displayName(row.subagentType) : '子代理'}</span>
        {row.iteration !== undefined ? <span className="quelt-subagent-iteration">第 {row.iteration} 轮</span> : null}
        <span className="quelt-subagent-status">
          {subagentStatusWord[row.status]}
          {duration}
        </span>
        {hasSummary ? (
          <span className="quelt-thought-caret" aria-hidden="true">
            {open ? '▴' : '▾'}
          </span>
        ) : null}
      </button>
      {open && hasSummary ? (
        <div className="quelt-subagent-summary" data-testid={`row-subagent-summary-${row.id}`}>
          {row.summary}
        </div>
      ) : null}
    </div>
  );
}, sameFinishedRow);

// --- Timelines ----------------------------------------------------------------------------------------------

// While a row runs, every update of the message redraws the timeline, so its elapsed time moves on.
const sameFinishedRows = (a: { rows: readonly MessageRow[] }, b: { rows: readonly MessageRow[] }) =>
  a.rows === b.rows && !b.rows.some((r) => r.status === 'streaming');

export const RowTimeline = memo(function RowTimeline({ rows }: { rows: readonly MessageRow[] }) {
  return (
    <div className="quelt-thought-timeline" data-testid="row-timeline">
      {rows.map((row) => {
        switch (row.kind) {
          case 'reasoning':
            return <ReasoningRowView key={row.id} row={row} />;
          case 'text':
            return <TextRowView key={row.id} row={row} />;
          case 'tool':
            return <ToolRowView key={row.id} row={row} />;
          default:
            return <SubagentRowView key={row.id} row={row} />;
        }
      })}
    </div>
  );
}, sameFinishedRows);

export function ThinkingFallback({ message }: { message: ChatMessage }) {
  const tools = message.tools ?? [];
  const running = lastRunning(tools);
  let text = '正在思考';
  if (running) {
    const label = runningToolLabel(tools);
    if (label) text += ` · ${label}`;
    text += ` · 已 ${formatDuration(running.startedAt === undefined ? 0 : clockNow() - running.startedAt)}`;
  }
  return (
    <div className="quelt-thought-fallback">
      <StatusDot status="running" />
      <span className="quelt-thought-fallback-text">{text}</span>
    </div>
  );
}

type TimelineItem = { kind: 'thought'; start: number; seg: ThoughtSegment } | { kind: 'tool'; start: number; tool: ToolCallEntry };

/** Thought segments and tool calls merged by start; on equal starts a thought comes first. */
export function mergeByStart(thoughts: readonly ThoughtSegment[], tools: readonly ToolCallEntry[]): TimelineItem[] {
  const items: TimelineItem[] = [
    ...thoughts.map((seg) => ({ kind: 'thought' as const, start: seg.startedAt, seg })),
    ...tools.map((tool) => ({ kind: 'tool' as const, start: tool.startedAt ?? 0, tool })),
  ];
  // The sort is stable and thoughts were put first, so they win ties.
  return items.sort((a, b) => a.start - b.start);
}

export function ThoughtTimeline({ message, loading = false }: { message: ChatMessage; loading?: boolean }) {
  const thoughts = message.thoughts ?? [];
  const tools = message.tools ?? [];
  if (thoughts.length === 0 && tools.length === 0 && !loading) return null;
  return (
    <div className="quelt-thought-timeline">
      {thoughts.length > 0 ? (
        mergeByStart(thoughts, tools).map((item) =>
          item.kind === 'thought' ? (
            <ThoughtRowView key={`thought-${item.seg.id}`} seg={item.seg} />
          ) : (
            <ToolCallRowView key={item.tool.key} tool={item.tool} />
          ),
        )
      ) : (
        <>
          <ThinkingFallback message={message} />
          {tools.map((tool) => (
            <ToolCallRowView key={tool.key} tool={tool} />
          ))}
        </>
      )}
    </div>
  );
}
