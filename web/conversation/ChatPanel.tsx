import { ArrowUp, LoaderCircle, Maximize2, Minimize2, Square } from 'lucide-react';
import {
  forwardRef,
  useCallback,
  memo,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FormEvent,
  type HTMLAttributes,
  type KeyboardEvent,
} from 'react';
import { Virtuoso, type ContextProp, type ItemProps, type ListProps, type VirtuosoHandle } from 'react-virtuoso';
import { BudgetRow } from '../account/BudgetRow';
import { Button } from '../core/Button';
import { HISTORY_TEXTS } from '../engine/conversation';
import type { AutoAnswer, ChatMessage } from '../engine/messages';
import type { StageFlow } from '../engine/stageFlow';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { cn } from '../core/cn';
import { MarkdownBlocks, MarkdownView } from '../core/markdown';
import { RenderBoundary } from '../core/RenderBoundary';
import { AssistantMessageBody } from './AssistantMessageBody';
import { ModeToggle } from './ModeToggle';
import { questionCard, type AnswerSubmit } from './QuestionCards';
import { ChatStageBar, StageGuide, StageTransitionCard } from './StageBar';
import { StageHistory } from './StageHistory';
import { cutUnits } from '../core/textCut';
import './conversation.css';

export interface ChatPanelProps {
  messages: ChatMessage[];
  prompt: string;
  loading: boolean;
  activeThreadId: string;
  hasActiveWorkspace: boolean;
  onPromptChange: (prompt: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onResumeSubmit: AnswerSubmit;
  onStop: () => void;
  stageFlows?: Array<StageFlow | null>;
  onRetry: () => void;
  onDeleteThread: (threadId: string) => void;
  characterRepair?: boolean;
  onExitCharacterRepair: () => void;
  /** The shown thread's history could not be read: a failure with a way to read it again stands for the list. */
  historyFailed?: boolean;
  onReloadHistory?: () => void;
  /** A send is being prepared: its text is still here, and the composer sends nothing more until it shows. */
  sending?: boolean;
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
  /** Place in the thread, from 1, and the thread's length: a windowed list still tells each article's place. */
  position: number;
  count: number;
  /** Plays the enter animation. */
  enter: boolean;
  last: boolean;
  question: boolean;
  stageFlow: StageFlow | null;
  /** The reply's run goes on: its ending may show before the run has ended, and its retry waits for that. */
  loading: boolean;
  /** A stage change is under way: question cards and retries wait. */
  locked: boolean;
  /** A send or retry is being prepared: a retry now would run a second time, and a card's answer would be late. */
  sending: boolean;
  onRetry: () => void;
  onResumeSubmit: AnswerSubmit;
}

function hasTextRow(message: ChatMessage): boolean {
  return message.rows?.some((r) => r.kind === 'text') ?? false;
}

// One article per message, memoised on the message object: a streamed read redraws only the reply it changed.
const MessageArticle = memo(function MessageArticle({
  message,
  position,
  count,
  enter,
  last,
  question,
  stageFlow,
  loading,
  locked,
  sending,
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
          <MarkdownBlocks text={message.content} omitted={message.omitted} streaming={last && loading} />
        ) : (
          <p className="message-plaintext">{assistant ? message.content : message.content.replace(ANNOTATION_MARKER, '')}</p>
        )}
      </div>
    );
  }

  // A send being prepared in the thread answers the waiting question when it goes out: the card waits for it.
  const card = asked ? questionCard(message, onResumeSubmit, loading || locked || sending) : null;

  return (
    <article
      className={cn('message', message.role, enter && 'animate-in fade-in-0 slide-in-from-bottom-2 duration-300')}
      data-status={message.status}
      aria-posinset={position}
      aria-setsize={count}
    >
      <span className="message-role">{roleLabel(message)}</span>
      {assistant && (last || stageFlow !== null) ? (
        <AssistantMessageBody
          message={message}
          loading={loading}
          stageFlow={stageFlow}
          onRetry={onRetry}
          retryDisabled={locked || sending || loading}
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
          {card ? <RenderBoundary fallback="此卡片无法显示。">{card}</RenderBoundary> : null}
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

// A settled reply draws the same whether a run goes on or not: only the last message, the question and replies
// still open take the loading flag, so a run's start and end do not redraw a long thread.
const mayBeLive = (message: ChatMessage) => message.role === 'assistant' && (message.status === undefined || message.status === 'queued');

const THREE_LINES = 3;
const THIRTY_LINES = 30;

/** Whether `after` is `before` with text inserted at one place (and nothing taken out). */
function insertedInto(before: string, after: string): boolean {
  if (after.length < before.length) return false;
  let head = 0;
  while (head < before.length && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  return after.endsWith(before.slice(head));
}

interface ComposerProps {
  prompt: string;
  loading: boolean;
  sending: boolean;
  repair: boolean;
  phase: string;
  waiting: boolean;
  transitioning: boolean;
  onPromptChange: (prompt: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onStop: () => void;
  onExitCharacterRepair: () => void;
}

// WebKit delivers the Enter that confirms an input-method candidate after compositionend, with keyCode 229.
const COMPOSITION_ENTER_MS = 100;
const isComposingKey = (event: globalThis.KeyboardEvent) => event.isComposing || event.keyCode === 229;

function Composer({
  prompt,
  loading,
  sending,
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
  const composedAt = useRef(-Infinity);
  const mounted = useRef(false);

  // The text area grows with its text up to three lines, thirty when expanded. At mount it stays one line.
  // Text only inserted can only grow it, which its scroll height already shows: the height is reset to "auto"
  // and measured again only after a deletion or a change of the limit, so a key typed lays nothing out twice.
  const measured = useRef({ prompt, expanded });
  useLayoutEffect(() => {
    const before = measured.current;
    measured.current = { prompt, expanded };
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    const area = areaRef.current;
    if (!area) return;
    const line = parseFloat(getComputedStyle(area).lineHeight);
    if (!Number.isFinite(line) || line <= 0) return;
    const limit = (expanded ? THIRTY_LINES : THREE_LINES) * line;
    let scroll = area.scrollHeight;
    if (before.expanded !== expanded || !insertedInto(before.prompt, prompt)) {
      area.style.height = 'auto';
      scroll = area.scrollHeight;
    } else if (scroll <= area.clientHeight) {
      return;
    }
    const height = `${Math.min(scroll, limit)}px`;
    if (area.style.height !== height) area.style.height = height;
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
    const afterComposition = event.timeStamp - composedAt.current < COMPOSITION_ENTER_MS;
    composedAt.current = -Infinity;
    if (event.key !== 'Enter' || event.shiftKey || isComposingKey(event.nativeEvent) || afterComposition) return;
    event.preventDefault();
    if (waiting || transitioning || sending) return;
    event.currentTarget.form?.requestSubmit();
  };

  const submit = (event: FormEvent<HTMLFormElement>) => {
    if (transitioning || sending) {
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
          onCompositionEnd={(e) => (composedAt.current = e.timeStamp)}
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
              aria-busy={sending}
              disabled={waiting || transitioning || sending}
            >
              {sending ? <LoaderCircle size={16} className="animate-spin" aria-hidden="true" /> : <ArrowUp size={16} aria-hidden="true" />}
            </button>
          )}
        </div>
      </div>
    </form>
  );
}

/** What the list's own pieces (head, body, foot) read; passed through the windowed list's context. */
interface ListContext {
  /** Messages in the thread; the item after them is the foot. */
  count: number;
  showGuide: boolean;
  phase: string;
  transitionCard: boolean;
  loading: boolean;
  onPromptChange: (prompt: string) => void;
  onOpenStageHistory: (stage: string) => void;
}

// Only the articles within this distance of the viewport are in the page; the rest are measured placeholders.
const LIST_MARGIN_PX = 1200;
// An unmeasured article's height guess: the reply cards of this app are tall.
const ARTICLE_GUESS_PX = 320;
const TO_LAST = { index: 'LAST', align: 'end' } as const;
// What a reader does to scroll the list.
const READER_SCROLLS = ['wheel', 'pointerdown', 'keydown', 'touchstart'] as const;
// The enter animation's length (the article's "duration-300").
const ENTER_MS = 300;

// The list's pieces live at module level: the windowed list remounts a piece whose component identity changes.
function ListHead({ context }: ContextProp<ListContext>) {
  return (
    <div className={cn('message-list-head', context.showGuide && 'with-guide')}>
      {context.showGuide ? <StageGuide phase={context.phase} onPickSuggestion={context.onPromptChange} /> : null}
    </div>
  );
}

// The transition card closes the list as its last item, so the list's bottom (where it opens) includes the card.
function ListFoot({ context }: ContextProp<ListContext>) {
  return context.transitionCard ? <StageTransitionCard onOpenStageHistory={context.onOpenStageHistory} /> : null;
}

// A feed: a screen reader walks the articles in order, each telling its place in the whole thread.
const ListBody = forwardRef<HTMLDivElement, ListProps & ContextProp<ListContext>>(function ListBody({ context, ...rest }, ref) {
  return <div {...rest} ref={ref} role="feed" aria-busy={context.loading} />;
});

// eslint-disable-next-line @typescript-eslint/no-unused-vars
function ListItem({ context, item, ...rest }: ItemProps<unknown> & ContextProp<ListContext>) {
  const foot = rest['data-index'] === context.count;
  return <div {...rest} className={foot ? 'message-list-foot' : 'message-list-item'} />;
}

const LIST_PARTS = { Header: ListHead, List: ListBody, Item: ListItem };

interface MessageListProps {
  /** The panel's key of this list: the thread, and whether it has messages. */
  listKey: string;
  /** Opens at the last message; false when the list comes back from the history layout. */
  opensAtBottom: boolean;
  onOpened: (listKey: string) => void;
  messages: ChatMessage[];
  loading: boolean;
  repair: boolean;
  showGuide: boolean;
  phase: string;
  stageFlows: Array<StageFlow | null> | undefined;
  transitioning: boolean;
  sending: boolean;
  questionIndex: number;
  onPromptChange: (prompt: string) => void;
  onRetry: () => void;
  onResumeSubmit: AnswerSubmit;
  onOpenStageHistory: (stage: string) => void;
}

// Mounted anew for each thread and when a thread's list fills from empty (the panel keys it so): the windowed
// list opens where the scroll rule says. Memoised: a key typed into the composer does not redraw the list.
const MessageList = memo(function MessageList({
  listKey,
  opensAtBottom,
  onOpened,
  messages,
  loading,
  repair,
  showGuide,
  phase,
  stageFlows,
  transitioning,
  sending,
  questionIndex,
  onPromptChange,
  onRetry,
  onResumeSubmit,
  onOpenStageHistory,
}: MessageListProps) {
  const listRef = useRef<VirtuosoHandle>(null);
  const pending = useStageSessionStore((s) => s.pendingTransition);
  // An article plays its enter animation when the list opens or when it is new; one scrolled back into view is
  // not new. Each position decides once, so a redraw never cuts an animation short.
  const [countAtOpen] = useState(messages.length);
  const entering = useRef({ settled: false, decided: new Map<number, boolean>() });
  useEffect(() => {
    const timer = setTimeout(() => (entering.current.settled = true), ENTER_MS);
    return () => clearTimeout(timer);
  }, []);
  const enters = (i: number) => {
    const { settled, decided } = entering.current;
    let enter = decided.get(i);
    if (enter === undefined) {
      enter = !settled || i >= countAtOpen;
      decided.set(i, enter);
    }
    return enter;
  };

  useEffect(() => onOpened(listKey), [onOpened, listKey]);

  // Opened at its bottom, the list stays there while only its layout settles (faces swapping in, articles
  // measured); the first change of the messages or the reader's first scroll ends that. Later streamed text and
  // new messages leave the position alone.
  const pinned = useRef(opensAtBottom);
  const openedWith = useRef(messages);
  useEffect(() => {
    if (messages !== openedWith.current) pinned.current = false;
  }, [messages]);
  // The reader's own scroll: listened to on the scrolling element itself, which the windowed list creates. The
  // list hands the element over again (null, then the same element) whenever its own handlers change, so each
  // call takes off what the one before put on.
  const unwatch = useRef<(() => void) | null>(null);
  const watchReader = useCallback((scroller: HTMLElement | Window | null) => {
    unwatch.current?.();
    unwatch.current = null;
    if (!(scroller instanceof HTMLElement)) return;
    const unpin = () => (pinned.current = false);
    // The view's own animated Home and End stop short when the list corrects its measured heights on the way: the
    // list goes to its ends itself. End pins it there, as at opening: the articles it passed over are measured only
    // after the jump, on a busy machine later than the list's own correction lasts.
    const ends = (event: globalThis.KeyboardEvent) => {
      if (event.target !== scroller || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
      if (event.key !== 'Home' && event.key !== 'End') return;
      event.preventDefault();
      pinned.current = event.key === 'End';
      listRef.current?.scrollToIndex(event.key === 'Home' ? 0 : TO_LAST);
    };
    // Added after unpin, so End's pin outlasts its own keydown.
    for (const type of READER_SCROLLS) scroller.addEventListener(type, unpin, { passive: true });
    scroller.addEventListener('keydown', ends);
    unwatch.current = () => {
      for (const type of READER_SCROLLS) scroller.removeEventListener(type, unpin);
      scroller.removeEventListener('keydown', ends);
    };
  }, []);
  useEffect(() => () => unwatch.current?.(), []);

  const context: ListContext = {
    count: messages.length,
    showGuide,
    phase,
    transitionCard: pending !== null && !repair,
    loading,
    onPromptChange,
    onOpenStageHistory,
  };
  const last = messages.length - 1;
  // Read once: the list must not jump back to where it opened when the panel learns it has opened.
  const [initialIndex] = useState(() => (opensAtBottom ? TO_LAST : 0));

  return (
    <Virtuoso
      ref={listRef}
      className="message-list"
      totalCount={messages.length + 1}
      context={context}
      components={LIST_PARTS}
      computeItemKey={(i) => (i === messages.length ? 'foot' : `${messages[i].role}-${i}`)}
      initialTopMostItemIndex={initialIndex}
      totalListHeightChanged={() => pinned.current && listRef.current?.scrollToIndex(TO_LAST)}
      scrollerRef={watchReader}
      increaseViewportBy={LIST_MARGIN_PX}
      defaultItemHeight={ARTICLE_GUESS_PX}
      itemContent={(i) => {
        if (i === messages.length) return <ListFoot context={context} />;
        const message = messages[i];
        return (
          <RenderBoundary fallback="此消息无法显示。" resetKey={message}>
            <MessageArticle
              message={message}
              position={i + 1}
              count={messages.length}
              enter={enters(i)}
              last={i === last}
              question={i === questionIndex && message.awaitingInput !== undefined}
              stageFlow={stageFlows?.[i] ?? null}
              loading={loading && (i === last || i === questionIndex || mayBeLive(message))}
              locked={transitioning}
              sending={sending}
              onRetry={onRetry}
              onResumeSubmit={onResumeSubmit}
            />
          </RenderBoundary>
        );
      }}
    />
  );
});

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
  historyFailed = false,
  onReloadHistory,
  sending = false,
}: ChatPanelProps) {
  const historyView = useStageSessionStore((s) => s.historyView);
  const transitioning = useStageSessionStore((s) => s.transitioning);
  const pipeline = useContentStore((s) => s.outlinePipeline);
  const { openStageHistory, restartThread } = useStageSessionStore.getState();
  // The list scrolls to its bottom when the panel mounts in the conversation layout, on a thread change and when
  // the list fills from empty: each of these mounts a list of another key. Coming back from the history layout
  // (or first showing the list after mounting on it) mounts the key last opened, which keeps its top.
  const listKey = `${activeThreadId}\n${messages.length > 0 ? 'filled' : 'empty'}`;
  const [openedKey, setOpenedKey] = useState(() => (historyView && !characterRepair ? listKey : null));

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
      {historyFailed ? (
        <div className="message-list">
          <div className="history-load-failed" role="alert">
            <p>{HISTORY_TEXTS.failed}</p>
            <Button type="button" variant="outline" size="sm" onClick={onReloadHistory}>
              重试
            </Button>
          </div>
        </div>
      ) : (
        <MessageList
          key={listKey}
          listKey={listKey}
          opensAtBottom={openedKey !== listKey}
          onOpened={setOpenedKey}
          messages={messages}
          loading={loading}
          repair={repair}
          showGuide={showGuide}
          phase={phase}
          stageFlows={stageFlows}
          transitioning={transitioning}
          sending={sending}
          questionIndex={questionIndex}
          onPromptChange={onPromptChange}
          onRetry={onRetry}
          onResumeSubmit={onResumeSubmit}
          onOpenStageHistory={openStageHistory}
        />
      )}
      <Composer
        prompt={prompt}
        loading={loading}
        sending={sending}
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
