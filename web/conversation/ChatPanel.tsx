import { ArrowUp, Maximize2, Minimize2, Square } from 'lucide-react';
import {
  memo,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FormEvent,
  type HTMLAttributes,
  type KeyboardEvent,
  type RefObject,
} from 'react';
import { BudgetRow } from '../account/BudgetRow';
import type { AutoAnswer, ChatMessage } from '../engine/messages';
import type { StageFlow } from '../engine/stageFlow';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { cn } from '../core/cn';
import { MarkdownBlocks, MarkdownView } from '../core/markdown';
import { AssistantMessageBody } from './AssistantMessageBody';
import { ModeToggle } from './ModeToggle';
import { InterviewOptions, ReviewCard } from './QuestionCards';
import { ChatStageBar, StageGuide, StageTransitionCard } from './StageBar';
import { StageHistory } from './StageHistory';
import { cutUnits } from './textCut';
import './conversation.css';

export interface ChatPanelProps {
  messages: ChatMessage[];
  prompt: string;
  loading: boolean;
  activeThreadId: string;
  hasActiveWorkspace: boolean;
  onPromptChange: (prompt: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onResumeSubmit: (answer: string) => Promise<void>;
  onStop: () => void;
  stageFlows?: Array<StageFlow | null>;
  onRetry: () => void;
  onDeleteThread: (threadId: string) => void;
  characterRepair?: boolean;
  onExitCharacterRepair: () => void;
}

/** The service's annotation dispatch ends its message with this; the live list never shows it. */
export const ANNOTATION_MARKER = /\n\n<!-- annotation-ids: [A-Za-z0-9,-]+ -->$/;

/** Reply labels by the message's agent; everything else is "小砾". */
export const agentLabels: Readonly<Record<string, string>> = {
  author: '陪练',
  worldview: '世界观',
  outline: '总纲卷纲',
  chapters: '章纲',
  storydesign: '设计教练',
  storystructure: '结构教练',
};

export function roleLabel(message: ChatMessage): string {
  if (message.role === 'user') return '你';
  const agent = message.agent;
  return agent && Object.hasOwn(agentLabels, agent) ? agentLabels[agent] : '小砾';
}

const AUTO_QUESTION_UNITS = 80;

export function autoAnswerText({ question, answer }: AutoAnswer): string {
  if (!question) return `自动拍板：${answer}`;
  const cut = cutUnits(question, AUTO_QUESTION_UNITS);
  return `自动拍板：${cut}${question.length > AUTO_QUESTION_UNITS ? '…' : ''} — ${answer}`;
}

/** The last reply of the given repair mode: the one that may show a question card. */
export function questionIndexOf(messages: readonly ChatMessage[], repair: boolean): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === 'assistant' && (m.characterRepair ?? false) === repair) return i;
  }
  return -1;
}

/** A card waits for the user: a choice with options, or a review. */
export function cardWaits(message: ChatMessage | undefined): boolean {
  const asked = message?.awaitingInput;
  if (!asked) return false;
  return asked.kind === 'review' || (Array.isArray(asked.options) && asked.options.length > 0);
}

export function Skeleton({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('animate-pulse rounded-lg bg-primary/10', className)} {...rest} />;
}

interface ArticleProps {
  message: ChatMessage;
  last: boolean;
  question: boolean;
  stageFlow: StageFlow | null;
  loading: boolean;
  /** A stage change is under way: question cards and retries wait. */
  locked: boolean;
  onRetry: () => void;
  onResumeSubmit: (answer: string) => Promise<void>;
}

function hasTextRow(message: ChatMessage): boolean {
  return message.rows?.some((r) => r.kind === 'text') ?? false;
}

// One article per message, memoised on the message object: a streamed read redraws only the reply it changed.
const MessageArticle = memo(function MessageArticle({
  message,
  last,
  question,
  stageFlow,
  loading,
  locked,
  onRetry,
  onResumeSubmit,
}: ArticleProps) {
  const assistant = message.role === 'assistant';
  const asked = question ? message.awaitingInput : undefined;
  const autoAnswers = assistant ? (message.autoAnswers ?? []) : [];
  const bars =
    last &&
    assistant &&
    loading &&
    !message.content &&
    (message.tools?.length ?? 0) === 0 &&
    (message.thoughts?.length ?? 0) === 0;

  let content = null;
  if (!(assistant && hasTextRow(message))) {
    content = (
      <div className="message-content">
        {assistant && message.contentFormat === 'markdown' ? (
          <MarkdownBlocks text={message.content} streaming={last && loading} />
        ) : (
          <p className="message-plaintext">{assistant ? message.content : message.content.replace(ANNOTATION_MARKER, '')}</p>
        )}
      </div>
    );
  }

  let card = null;
  if (asked?.kind === 'review') {
    card = (
      <ReviewCard
        reviewKind={asked.review_kind ?? 'stage'}
        onSubmit={onResumeSubmit}
        disabled={loading || locked}
        traceId={message.traceId}
        reviewId={asked.review_id}
      />
    );
  } else if (asked && Array.isArray(asked.options) && asked.options.length > 0) {
    card = (
      <InterviewOptions
        options={asked.options}
        multiSelect={asked.multi_select === true}
        onSubmit={onResumeSubmit}
        disabled={loading || locked}
      />
    );
  }

  return (
    <article
      className={cn('message', message.role, 'animate-in fade-in-0 slide-in-from-bottom-2 duration-300')}
      data-status={message.status}
    >
      <span className="message-role">{roleLabel(message)}</span>
      {assistant && (last || stageFlow !== null) ? (
        <AssistantMessageBody
          message={message}
          loading={loading}
          stageFlow={stageFlow}
          onRetry={onRetry}
          retryDisabled={locked}
        />
      ) : null}
      {content}
      {asked ? (
        <>
          {(message.rows?.length ?? 0) > 0 && asked.question ? (
            <div className="message-content interview-question" data-testid="interview-question">
              <MarkdownView>{asked.question}</MarkdownView>
            </div>
          ) : null}
          {card}
        </>
      ) : null}
      {autoAnswers.length > 0 ? (
        <div className="auto-answer-list" data-testid="auto-answer-list">
          {autoAnswers.map((a, i) => (
            <div key={i} className="auto-answer-row">
              {autoAnswerText(a)}
            </div>
          ))}
        </div>
      ) : null}
      {bars ? (
        <div className="message-loading-bars" aria-hidden="true">
          <Skeleton className="h-4 w-3/4" />
          <Skeleton className="h-4 w-1/2" />
          <Skeleton className="h-4 w-2/3" />
        </div>
      ) : null}
    </article>
  );
});

// The articles in runs of 50, each run memoised on its messages: a frame of a live run redraws the run that
// holds the changed reply, not an element per message of a long thread.
const ARTICLE_RUN = 50;
const NO_FLOWS: Array<StageFlow | null> = [];

function runStarts(count: number): number[] {
  const starts: number[] = [];
  for (let at = 0; at < count; at += ARTICLE_RUN) starts.push(at);
  return starts;
}

interface ArticleRunProps {
  start: number;
  messages: ChatMessage[];
  flows: Array<StageFlow | null>;
  /** Positions in the whole list, or -1 when outside this run. */
  last: number;
  question: number;
  loading: boolean;
  locked: boolean;
  onRetry: () => void;
  onResumeSubmit: (answer: string) => Promise<void>;
}

// A settled reply draws the same whether a run goes on or not: only the last message, the question and replies
// still open take the loading flag, so a run's start and end do not redraw a long thread.
const mayBeLive = (message: ChatMessage) => message.role === 'assistant' && (message.status === undefined || message.status === 'queued');

const sameItems = <T,>(a: readonly T[], b: readonly T[]) => a.length === b.length && a.every((x, i) => x === b[i]);

function sameRun(a: ArticleRunProps, b: ArticleRunProps): boolean {
  return (
    a.start === b.start &&
    a.last === b.last &&
    a.question === b.question &&
    a.loading === b.loading &&
    a.locked === b.locked &&
    a.onRetry === b.onRetry &&
    a.onResumeSubmit === b.onResumeSubmit &&
    sameItems(a.messages, b.messages) &&
    sameItems(a.flows, b.flows)
  );
}

const ArticleRun = memo(function ArticleRun({ start, messages, flows, last, question, loading, locked, onRetry, onResumeSubmit }: ArticleRunProps) {
  return messages.map((message, k) => {
    const i = start + k;
    return (
      <MessageArticle
        key={`${message.role}-${i}`}
        message={message}
        last={i === last}
        question={i === question && message.awaitingInput !== undefined}
        stageFlow={flows[k] ?? null}
        loading={loading && (i === last || i === question || mayBeLive(message))}
        locked={locked}
        onRetry={onRetry}
        onResumeSubmit={onResumeSubmit}
      />
    );
  });
}, sameRun);

const THREE_LINES = 3;
const THIRTY_LINES = 30;

interface ComposerProps {
  prompt: string;
  loading: boolean;
  repair: boolean;
  phase: string;
  waiting: boolean;
  transitioning: boolean;
  onPromptChange: (prompt: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onStop: () => void;
  onExitCharacterRepair: () => void;
}

function Composer({
  prompt,
  loading,
  repair,
  phase,
  waiting,
  transitioning,
  onPromptChange,
  onSubmit,
  onStop,
  onExitCharacterRepair,
}: ComposerProps) {
  const [expanded, setExpanded] = useState(false);
  const [overflowing, setOverflowing] = useState(false);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const mounted = useRef(false);

  // The text area grows with its text up to three lines, thirty when expanded. At mount it stays one line.
  useLayoutEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    const area = areaRef.current;
    if (!area) return;
    const line = parseFloat(getComputedStyle(area).lineHeight);
    if (!Number.isFinite(line) || line <= 0) return;
    area.style.height = 'auto';
    const scroll = area.scrollHeight;
    area.style.height = `${Math.min(scroll, (expanded ? THIRTY_LINES : THREE_LINES) * line)}px`;
    setOverflowing(scroll > THREE_LINES * line + 1);
  }, [prompt, expanded]);

  const placeholder = waiting
    ? '请在上方拍板卡选择并提交'
    : loading
      ? '生成中，可以直接输入并回车排队发送'
      : repair
        ? '请输入人物姓名和重做要求'
        : undefined;

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (waiting || transitioning) return;
    event.currentTarget.form?.requestSubmit();
  };

  const submit = (event: FormEvent<HTMLFormElement>) => {
    if (transitioning) {
      event.preventDefault();
      return;
    }
    onSubmit(event);
  };

  return (
    <form className="chat-composer" onSubmit={submit}>
      <BudgetRow phase={repair ? 'character' : phase || 'default'} />
      {repair ? (
        <div className="character-repair-banner">
          <p role="status">正在重做人物卡。请说明人物和重做要求。</p>
          <button type="button" className="sidebar-skill-new" onClick={onExitCharacterRepair}>
            返回写作
          </button>
        </div>
      ) : null}
      <div className={cn('chat-input-wrap', expanded && 'expanded')}>
        {repair ? null : <ModeToggle />}
        <textarea
          ref={areaRef}
          className="chat-input"
          rows={1}
          value={prompt}
          disabled={waiting}
          placeholder={placeholder}
          onChange={(e) => onPromptChange(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {overflowing ? (
          <button
            type="button"
            className="chat-input-expand"
            aria-label={expanded ? '缩小输入框' : '扩大输入框'}
            title={expanded ? '缩小输入框' : '扩大输入框'}
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
          </button>
        ) : null}
        <div className="composer-actions">
          {loading ? (
            <button type="button" className="stop-button" aria-label="停止" title="停止" onClick={onStop}>
              <Square size={14} fill="currentColor" aria-hidden="true" />
            </button>
          ) : (
            <button
              type="submit"
              className="send-button"
              aria-label="发送"
              title="发送"
              disabled={waiting || transitioning}
            >
              <ArrowUp size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
    </form>
  );
}

/** What the scroll rules have seen, kept by the panel across rebuilds of its list. */
interface ScrollMemory {
  mounted: boolean;
  thread: string;
  count: number;
}

interface MessageListProps {
  scrollRef: RefObject<ScrollMemory>;
  messages: ChatMessage[];
  loading: boolean;
  activeThreadId: string;
  repair: boolean;
  showGuide: boolean;
  phase: string;
  stageFlows: Array<StageFlow | null> | undefined;
  transitioning: boolean;
  questionIndex: number;
  onPromptChange: (prompt: string) => void;
  onRetry: () => void;
  onResumeSubmit: (answer: string) => Promise<void>;
  onOpenStageHistory: (stage: string) => void;
}

function MessageList({
  scrollRef,
  messages,
  loading,
  activeThreadId,
  repair,
  showGuide,
  phase,
  stageFlows,
  transitioning,
  questionIndex,
  onPromptChange,
  onRetry,
  onResumeSubmit,
  onOpenStageHistory,
}: MessageListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const pending = useStageSessionStore((s) => s.pendingTransition);

  // To the bottom when the panel mounts, on a thread change and when the list first fills; streamed text and
  // new messages leave the position alone.
  useLayoutEffect(() => {
    const list = listRef.current;
    const seen = scrollRef.current;
    const due = !seen.mounted || seen.thread !== activeThreadId || (seen.count === 0 && messages.length > 0);
    scrollRef.current = { mounted: true, thread: activeThreadId, count: messages.length };
    if (list && due) list.scrollTop = list.scrollHeight;
  }, [scrollRef, activeThreadId, messages.length]);

  return (
    <div className="message-list" ref={listRef}>
      {showGuide ? <StageGuide phase={phase} onPickSuggestion={onPromptChange} /> : null}
      {runStarts(messages.length).map((start) => {
        const end = Math.min(start + ARTICLE_RUN, messages.length);
        const inRun = (i: number) => (i >= start && i < end ? i : -1);
        return (
          <ArticleRun
            key={start}
            start={start}
            messages={messages.slice(start, end)}
            flows={stageFlows ? stageFlows.slice(start, end) : NO_FLOWS}
            last={inRun(messages.length - 1)}
            question={inRun(questionIndex)}
            loading={loading}
            locked={transitioning}
            onRetry={onRetry}
            onResumeSubmit={onResumeSubmit}
          />
        );
      })}
      {pending && !repair ? <StageTransitionCard onOpenStageHistory={onOpenStageHistory} /> : null}
    </div>
  );
}

/** The writing conversation: stage bar, messages (or a stage's history) and the composer. */
export const ChatPanel = memo(function ChatPanel({
  messages,
  prompt,
  loading,
  activeThreadId,
  hasActiveWorkspace,
  onPromptChange,
  onSubmit,
  onResumeSubmit,
  onStop,
  stageFlows,
  onRetry,
  onDeleteThread,
  characterRepair = false,
  onExitCharacterRepair,
}: ChatPanelProps) {
  const historyView = useStageSessionStore((s) => s.historyView);
  const transitioning = useStageSessionStore((s) => s.transitioning);
  const pipeline = useContentStore((s) => s.outlinePipeline);
  const { openStageHistory, restartThread } = useStageSessionStore.getState();
  const scrollRef = useRef<ScrollMemory>({ mounted: false, thread: activeThreadId, count: messages.length });

  // Runs after the list's own first scroll: a panel that mounts on the history has no mount scroll left.
  useEffect(() => {
    scrollRef.current.mounted = true;
  }, []);

  const repair = characterRepair;
  const questionIndex = questionIndexOf(messages, repair);
  const waiting = questionIndex >= 0 && cardWaits(messages[questionIndex]);
  const phase = typeof pipeline?.phase === 'string' ? pipeline.phase : '';
  const showGuide =
    !repair && !loading && !messages.some((m) => m.role === 'user') && hasActiveWorkspace && pipeline?.kind === 'five';

  const heading = (
    <div className="panel-heading conversation-heading">
      <ChatStageBar onOpenStageHistory={openStageHistory} onRestart={restartThread} />
    </div>
  );

  if (historyView && !repair) {
    return (
      <section className="conversation-panel panel-surface" aria-label="创作对话">
        {heading}
        <StageHistory onDeleteThread={onDeleteThread} />
      </section>
    );
  }

  return (
    <section className="conversation-panel panel-surface" aria-label="创作对话">
      {heading}
      <MessageList
        scrollRef={scrollRef}
        messages={messages}
        loading={loading}
        activeThreadId={activeThreadId}
        repair={repair}
        showGuide={showGuide}
        phase={phase}
        stageFlows={stageFlows}
        transitioning={transitioning}
        questionIndex={questionIndex}
        onPromptChange={onPromptChange}
        onRetry={onRetry}
        onResumeSubmit={onResumeSubmit}
        onOpenStageHistory={openStageHistory}
      />
      <Composer
        prompt={prompt}
        loading={loading}
        repair={repair}
        phase={phase}
        waiting={waiting}
        transitioning={transitioning}
        onPromptChange={onPromptChange}
        onSubmit={onSubmit}
        onStop={onStop}
        onExitCharacterRepair={onExitCharacterRepair}
      />
    </section>
  );
});
