import { useEffect, useState, type ReactElement } from 'react';
import type { ChatMessage, InterviewOption } from '../engine/messages';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { setWritingMode } from '../core/api';
import { failureText } from '../core/client';
import { cn } from '../core/cn';
import { accountTurn } from '../core/accountEvents';
import { accountToasts } from '../core/toasts';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { sameQuestion, shownPlace, waitingQuestion } from '../engine/run';
import { TEXTS } from '../engine/runEndings';
import { useChatStore } from '../engine/useChatStore';
import { cardDraft, forgetDraft, holdCard, keepDraft, useCardHeld } from './cardHolds';
import {
  batchUsageLine,
  composeAnswer,
  isModeChoice,
  MAX_BATCH_CHAPTERS,
  MIN_BATCH_CHAPTERS,
  readChapterCount,
  reviewCardTitles,
  type ReviewKind,
} from './questions';
import './cards.css';

// The cards of a pending question: a choice among options, or a review of what the run produced. Each turns the
// user's decision into one answer text; while it is handed over the card is locked, and a refused hand-over
// unlocks it with everything as it was.

/** Told once the answer is placed in its thread (`sent`) or not; `deleted` when its thread went meanwhile. */
export type AnswerPrepared = (sent: boolean, deleted?: boolean) => void;
export type AnswerSubmit = (answer: string, onPrepared?: AnswerPrepared) => Promise<void>;

/**
 * Where a press was made, to tell later whether the writer has left. The engine drops an answer whose writer left
 * its thread or book while it was prepared (its budget): the card is freed, what was typed is kept for the card
 * drawn anew, and the writer is told what was not sent, since a card's answer has no composer to come back to.
 * Nothing of an account that ended is said on the next one's pages. `done` once the press has settled.
 */
function watchPress(draftKey: string, draft: unknown, free: () => void) {
  const { activeWorkspaceId, activeThreadId } = useWorkspaceStore.getState();
  const turn = accountTurn();
  const said = accountToasts(turn);
  keepDraft(draftKey, draft);
  const moved = () => {
    const now = useWorkspaceStore.getState();
    return now.activeWorkspaceId !== activeWorkspaceId || now.activeThreadId !== activeThreadId;
  };
  let dropped = false;
  const settled =
    (label: string): AnswerPrepared =>
    (sent, deleted) => {
      if (sent) return;
      dropped = true;
      keepDraft(draftKey, draft);
      free();
      if (!deleted && moved()) said.error(TEXTS.left(label));
    };
  // Kept while the press is out, for a card drawn anew meanwhile; afterwards only for an answer not sent.
  const done = () => {
    if (!dropped) forgetDraft(draftKey);
  };
  return { turn, said, moved, settled, done };
}

/** A drawing starts from the draft its card left, and takes it. */
function useDraft<T>(key: string): T | undefined {
  const [draft] = useState(() => cardDraft<T>(key));
  useEffect(() => forgetDraft(key), [key]);
  return draft;
}

export interface InterviewOptionsProps {
  options: readonly InterviewOption[];
  multiSelect: boolean;
  onSubmit: AnswerSubmit;
  disabled: boolean;
  /** The run that asks, and its question: what is typed into the card is kept for this question only. */
  traceId?: string;
  question?: string;
}

interface InterviewDraft {
  selected: string[];
  customOpen: boolean;
  customText: string;
}

export function InterviewOptions({ options, multiSelect, onSubmit, disabled, traceId, question }: InterviewOptionsProps) {
  // One question waits per thread, on its last reply: the thread names the card.
  const workspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const threadId = useWorkspaceStore((s) => s.activeThreadId);
  const cardKey = ['interview', workspaceId, threadId].join('\u0000');
  // What is typed belongs to the question it was typed for: a later question of the thread, also one with the
  // same options, starts empty.
  const draftKey = [cardKey, traceId ?? '', question ?? '', ...options.map((o) => o.label)].join('\u0000');
  const draft = useDraft<InterviewDraft>(draftKey);
  const [selected, setSelected] = useState<string[]>(draft?.selected ?? []);
  const [customOpen, setCustomOpen] = useState(draft?.customOpen ?? false);
  const [customText, setCustomText] = useState(draft?.customText ?? '');
  const [handingOver, setHandingOver] = useState(false);
  const held = useCardHeld(cardKey);
  const locked = disabled || handingOver || held;
  const modeChoice = isModeChoice(options);
  // The stage's own mode choice takes no free text.
  const answer = composeAnswer(selected, modeChoice ? '' : customText);

  const toggle = (label: string) => {
    if (multiSelect) setSelected(selected.includes(label) ? selected.filter((l) => l !== label) : [...selected, label]);
    else setSelected(selected.includes(label) ? [] : [label]);
  };

  const submit = async () => {
    if (!answer || locked) return;
    const release = holdCard(cardKey);
    if (!release) return;
    setHandingOver(true);
    const press = watchPress(draftKey, { selected, customOpen, customText }, () => setHandingOver(false));
    try {
      await onSubmit(answer, press.settled(answer));
    } catch {
      // The caller reports its own failure; the card becomes usable again.
      setHandingOver(false);
    } finally {
      press.done();
      release();
    }
  };

  const [on, off] = multiSelect ? ['☑', '☐'] : ['◉', '○'];
  return (
    <div className="interview-options">
      <div className="interview-options-list">
        {options.map((option, index) => {
          const checked = selected.includes(option.label);
          return (
            // Labels come from the model and may repeat; the position keeps the keys apart.
            <button
              key={`${index}:${option.label}`}
              type="button"
              className={cn('interview-option', checked && 'checked')}
              aria-pressed={checked}
              disabled={locked}
              onClick={() => toggle(option.label)}
            >
              <span className="interview-option-mark" aria-hidden="true">
                {checked ? on : off}
              </span>
              <span className="interview-option-body">
                <span className="interview-option-label">{option.label}</span>
                {option.description ? <span className="interview-option-desc">{option.description}</span> : null}
              </span>
            </button>
          );
        })}
      </div>
      {modeChoice ? null : (
        <div className="interview-custom">
          <button
            type="button"
            className={cn('interview-option', 'custom', customOpen && 'checked')}
            aria-expanded={customOpen}
            disabled={locked}
            onClick={() => setCustomOpen(!customOpen)}
          >
            <span className="interview-option-mark" aria-hidden="true">
              {customOpen ? '◉' : '○'}
            </span>
            <span className="interview-option-body">
              <span className="interview-option-label">自定义 / 补充</span>
            </span>
          </button>
          {customOpen ? (
            <textarea
              className="interview-custom-input"
              rows={2}
              value={customText}
              placeholder={selected.length > 0 ? '补充说明（可选）' : '输入你的想法'}
              disabled={locked}
              onChange={(event) => setCustomText(event.target.value)}
            />
          ) : null}
        </div>
      )}
      <div className="interview-options-actions">
        <button type="button" className="interview-submit" disabled={!answer || locked} onClick={() => void submit()}>
          提交
        </button>
      </div>
    </div>
  );
}

export const REVIEW_TEXTS = {
  continueLeft: (count: number) => TEXTS.left(`继续写 ${count} 章`),
  confirmLeft: '已离开新阶段的对话，「确认通过」未发出。',
} as const;

export interface ReviewCardProps {
  reviewKind: ReviewKind;
  onSubmit: AnswerSubmit;
  disabled: boolean;
  traceId?: string;
  reviewId?: string;
}

type ReviewAction = 'continue' | 'approve' | 'reject';

interface ReviewDraft {
  countText: string;
  rejectOpen: boolean;
  rejectText: string;
}

export function ReviewCard({ reviewKind, onSubmit, disabled, traceId, reviewId }: ReviewCardProps) {
  const lastBatchUsage = useStageSessionStore((s) => s.lastBatchUsage);
  // The card is its thread's question's: a press of it still out holds it when the thread is opened again.
  const workspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const threadId = useWorkspaceStore((s) => s.activeThreadId);
  const cardKey = ['review', workspaceId, threadId, traceId ?? '', reviewId ?? ''].join('\u0000');
  const draft = useDraft<ReviewDraft>(cardKey);
  // The field starts at the batch size of the moment the card appears; later changes do not move it.
  const [countText, setCountText] = useState(() => draft?.countText ?? String(useStageSessionStore.getState().batchSize));
  const [rejectOpen, setRejectOpen] = useState(draft?.rejectOpen ?? false);
  const [rejectText, setRejectText] = useState(draft?.rejectText ?? '');
  const [handingOver, setHandingOver] = useState(false);
  const held = useCardHeld(cardKey);
  const locked = disabled || handingOver || held;
  const count = readChapterCount(countText);
  const batch = reviewKind === 'batch';

  /** Everything a hand-over does before the answer goes out; null when nothing is to be sent. */
  const prepare = async (action: ReviewAction, workspaceId: string, turn: number): Promise<string | null> => {
    if (action === 'reject') return `打回：${rejectText.trim()}`;
    if (action === 'continue') {
      if (count === null) return null;
      if (workspaceId) {
        try {
          await setWritingMode(workspaceId, 'text', 'auto', count);
          useStageSessionStore.getState().hydrateModes(workspaceId).catch(() => undefined);
        } catch (error) {
          // The answer still goes out, but the user must know the stage will not write on by itself (not on the
          // next account's pages).
          accountToasts(turn).error(failureText(error, '模式切换失败，请重试。'));
        }
      }
      return `继续写 ${count} 章`;
    }
    if (reviewKind !== 'stage') return '确认通过';
    if (!workspaceId) return null;
    const advance = useStageSessionStore.getState().confirmStageReviewAdvance;
    // The store has told the user why when it refuses.
    const ok = await advance(workspaceId, traceId ?? '', reviewId).catch(() => false);
    return ok ? '确认通过' : null;
  };

  const handOver = async (action: ReviewAction) => {
    if (locked) return;
    const release = holdCard(cardKey);
    if (!release) return;
    setHandingOver(true);
    const press = watchPress(cardKey, { countText, rejectOpen, rejectText }, () => setHandingOver(false));
    const asked = waitingQuestion(useChatStore.getState);
    try {
      // Just after another book is chosen its thread is still shown, with its cards, until the new book's list
      // answers: the card is its thread's book's.
      const answer = await prepare(action, shownPlace(useChatStore.getState).workspaceId, press.turn);
      // 继续写 is the pressed card's thread's: once the writer has opened another thread or book it goes nowhere,
      // and the writer is told, since the stage is already set to write on by itself. 确认通过's advance opens
      // the next stage's thread itself and checks the place on its own.
      if (answer === null) {
        setHandingOver(false);
        return;
      }
      if (action === 'continue' && press.moved()) return press.settled(answer)(false);
      // Answered meanwhile by another send (the annotation hand-over's package): sent now it would be a prompt.
      if (action === 'continue' && asked && !sameQuestion(asked, waitingQuestion(useChatStore.getState))) {
        press.said.error(TEXTS.answeredMeanwhile(answer));
        return press.settled(answer)(false);
      }
      // A stage's 确认通过 goes into the thread its advance opened, and its card is answered already: dropped
      // there after the writer left, nothing can send it again, so the writer is told.
      const advanced = useWorkspaceStore.getState();
      const confirmed: AnswerPrepared = (sent, deleted) => {
        if (sent || deleted) return;
        const now = useWorkspaceStore.getState();
        if (now.activeWorkspaceId !== advanced.activeWorkspaceId || now.activeThreadId !== advanced.activeThreadId) {
          press.said.error(REVIEW_TEXTS.confirmLeft);
        }
      };
      const label = action === 'reject' ? '打回' : answer;
      try {
        await onSubmit(answer, action === 'approve' && reviewKind === 'stage' ? confirmed : press.settled(label));
      } catch {
        setHandingOver(false);
      }
    } finally {
      press.done();
      release();
    }
  };

  return (
    <div className="review-card" data-testid="review-card">
      <div className="review-card-title">{reviewCardTitles[reviewKind] ?? reviewCardTitles.stage}</div>
      {batch ? (
        <div className="review-card-row">
          <span className="review-usage">{batchUsageLine(lastBatchUsage)}</span>
        </div>
      ) : null}
      <div className="review-card-actions">
        {batch ? (
          <>
            <label className="review-batch-input">
              继续
              <input
                type="number"
                min={MIN_BATCH_CHAPTERS}
                max={MAX_BATCH_CHAPTERS}
                value={countText}
                disabled={locked}
                aria-label="章数"
                onChange={(event) => setCountText(event.target.value)}
              />
              章
            </label>
            <button
              type="button"
              className="review-primary"
              disabled={locked || count === null}
              onClick={() => void handOver('continue')}
            >
              继续写 {countText === '' ? '?' : countText} 章
            </button>
          </>
        ) : (
          <button type="button" className="review-primary" disabled={locked} onClick={() => void handOver('approve')}>
            确认通过
          </button>
        )}
        <button
          type="button"
          className="review-secondary"
          aria-expanded={rejectOpen}
          disabled={locked}
          onClick={() => setRejectOpen(!rejectOpen)}
        >
          打回修改
        </button>
      </div>
      {rejectOpen ? (
        <div className="review-reject">
          <textarea
            rows={3}
            value={rejectText}
            placeholder="打回意见：只写要改的地方，没提到的内容不会被改动"
            disabled={locked}
            onChange={(event) => setRejectText(event.target.value)}
          />
          <button
            type="button"
            className="review-primary danger"
            disabled={locked || rejectText.trim() === ''}
            onClick={() => void handOver('reject')}
          >
            提交打回
          </button>
        </div>
      ) : null}
    </div>
  );
}

/** The card of a reply's waiting question: a review, or a choice with options; none for any other question. */
export function questionCard(message: ChatMessage, onSubmit: AnswerSubmit, disabled: boolean): ReactElement | null {
  const asked = message.awaitingInput;
  if (asked?.kind === 'review') {
    return (
      <ReviewCard
        reviewKind={asked.review_kind ?? 'stage'}
        onSubmit={onSubmit}
        disabled={disabled}
        traceId={message.traceId}
        reviewId={asked.review_id}
      />
    );
  }
  if (asked && Array.isArray(asked.options) && asked.options.length > 0) {
    return (
      <InterviewOptions
        options={asked.options}
        multiSelect={asked.multi_select === true}
        onSubmit={onSubmit}
        disabled={disabled}
        traceId={message.traceId}
        question={asked.question}
      />
    );
  }
  return null;
}
