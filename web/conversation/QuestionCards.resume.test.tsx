import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { deferred, holdRoute, json } from '../core/testing/serviceHost';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import type { AwaitingInput, ChatMessage } from '../engine/messages';
import { installRunHarness, type RunHarness } from '../engine/testing/runHarness';
import { installWorkspaceRecord, thread } from '../engine/testing/workspaceRecord';
import { shownPlace } from '../engine/run';
import { useChatStore } from '../engine/useChatStore';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { ChatPanel } from './ChatPanel';
import { InterviewOptions, ReviewCard, type AnswerSubmit } from './QuestionCards';

// The cards answered through the engine's own resume, as the main page wires them.

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
vi.mock('react-virtuoso', async () => ({ Virtuoso: (await import('../core/testing/windowedList')).Virtuoso }));

let h: RunHarness;
const resume: AnswerSubmit = (answer, onPrepared) => useChatStore.getState().resume(answer, onPrepared);
const workspaces = () => useWorkspaceStore.getState();

beforeEach(() => {
  vi.clearAllMocks();
  h = installRunHarness();
  // The engine reads the shown book and thread where the cards read them, as on the main page.
  installWorkspaceRecord({
    get workspaceId() {
      return workspaces().activeWorkspaceId;
    },
    get threadId() {
      return workspaces().activeThreadId;
    },
    set threadId(id: string) {
      workspaces().setActiveThreadId(id);
    },
    threads: [thread('th-1'), thread('th-2')],
  });
  useWorkspaceStore.setState({ activeWorkspaceId: 'ws-1', activeThreadId: 'th-1', threads: [thread('th-1'), thread('th-2')] });
});
afterEach(() => h.uninstall());

const asking = (awaitingInput: AwaitingInput): ChatMessage[] => [
  { role: 'user', content: '写', messageId: 'u-0' },
  { role: 'assistant', content: '请拍板', traceId: 'tr-asked', awaitingInput },
];
const choice: AwaitingInput = { kind: 'choice', question: '主角？', options: [{ label: '甲' }, { label: '乙' }], multi_select: false, askedAt: 'x' };
const review = (review_kind: 'batch' | 'style'): AwaitingInput => ({
  kind: 'review', question: '请审查', options: null, multi_select: false, review_kind, review_id: 'rv-1', askedAt: 'x',
});

const textField = () => (screen.getByRole('textbox') as HTMLTextAreaElement).value;

interface Kind {
  question: AwaitingInput;
  card: () => ReactElement;
  /** Fills the card in and presses; answers the control pressed. */
  press: (user: ReturnType<typeof userEvent.setup>) => Promise<HTMLElement>;
  /** The control pressed, as drawn now. */
  control: () => HTMLElement;
  /** What the writer typed into the card, and where it is read back as drawn. */
  typed: string;
  field: () => string;
  /** The press as the toast quotes it. */
  label: string;
}

const kinds: Array<[string, Kind]> = [
  [
    'an interview answer',
    {
      question: choice,
      card: () => <InterviewOptions options={choice.options!} multiSelect={false} onSubmit={resume} disabled={false} />,
      press: async (user) => {
        await user.click(screen.getByRole('button', { name: /^甲/ }));
        await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
        await user.type(screen.getByRole('textbox'), '多写对话');
        await user.click(screen.getByRole('button', { name: '提交' }));
        return screen.getByRole('button', { name: '提交' });
      },
      control: () => screen.getByRole('button', { name: '提交' }),
      typed: '多写对话',
      field: textField,
      label: '甲（多写对话）',
    },
  ],
  [
    '打回 on a batch review',
    {
      question: review('batch'),
      card: () => <ReviewCard reviewKind="batch" onSubmit={resume} disabled={false} traceId="tr-asked" reviewId="rv-1" />,
      press: async (user) => {
        await user.click(screen.getByRole('button', { name: '打回修改' }));
        await user.type(screen.getByRole('textbox'), '第三章节奏太快');
        await user.click(screen.getByRole('button', { name: '提交打回' }));
        return screen.getByRole('button', { name: '提交打回' });
      },
      control: () => screen.getByRole('button', { name: '提交打回' }),
      typed: '第三章节奏太快',
      field: textField,
      label: '打回',
    },
  ],
  [
    '确认通过 on a style review',
    {
      question: review('style'),
      card: () => <ReviewCard reviewKind="style" onSubmit={resume} disabled={false} traceId="tr-asked" reviewId="rv-1" />,
      press: async (user) => {
        await user.click(screen.getByRole('button', { name: '确认通过' }));
        return screen.getByRole('button', { name: '确认通过' });
      },
      control: () => screen.getByRole('button', { name: '确认通过' }),
      typed: '',
      field: () => '',
      label: '确认通过',
    },
  ],
];

const leftText = (label: string) => `已离开原对话，「${label}」未发出，请回到原对话再按一次。`;

describe('a card answer the engine drops at its budget', () => {
  it.each(kinds)("%s: another book chosen meanwhile, back in the card's book the card is free, as typed, and the writer was told", async (_name, kind) => {
    const user = userEvent.setup();
    useChatStore.setState({ messages: asking(kind.question), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    render(kind.card());
    const control = await kind.press(user);
    expect(control).toBeDisabled();
    // Another book is chosen: its thread list is out, the card's thread is still shown.
    workspaces().setActiveWorkspaceId('ws-2');
    await act(async () => {
      budget.resolve(5);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    act(() => workspaces().setActiveWorkspaceId('ws-1'));
    expect(control).toBeEnabled();
    expect(kind.field()).toBe(kind.typed);
    expect(toast.error.mock.calls).toEqual([[leftText(kind.label)]]);
    expect(h.stream.streams).toEqual([]);
    expect(useChatStore.getState().messages.at(-1)?.awaitingInput).toEqual(kind.question);
  });

  // Another thread opened draws that thread's messages: the card goes, and is drawn anew on the way back.
  it.each(kinds)('%s: another thread opened meanwhile, the card drawn anew is free, as typed, and the writer was told', async (_name, kind) => {
    const user = userEvent.setup();
    useChatStore.setState({ messages: asking(kind.question), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    const first = render(kind.card());
    await kind.press(user);
    first.unmount();
    act(() => workspaces().setActiveThreadId('th-2'));
    await act(async () => {
      budget.resolve(5);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(h.stream.streams).toEqual([]);
    act(() => workspaces().setActiveThreadId('th-1'));
    render(kind.card());
    expect(kind.control()).toBeEnabled();
    expect(kind.field()).toBe(kind.typed);
    expect(toast.error.mock.calls).toEqual([[leftText(kind.label)]]);
  });

  it.each(kinds)('%s that goes out leaves the card locked and says nothing', async (_name, kind) => {
    const user = userEvent.setup();
    useChatStore.setState({ messages: asking(kind.question), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    h.stream.script('stage-rows');
    render(kind.card());
    const control = await kind.press(user);
    await waitFor(() => expect(useChatStore.getState().loading).toBe(false));
    expect(h.stream.streams).toHaveLength(1);
    expect(control).toBeDisabled();
    expect(toast.error).not.toHaveBeenCalled();
  });
});

// The conversation as the main page draws it from the stores, its cards answering through the engine.
function Conversation() {
  const messages = useChatStore((s) => s.messages);
  const loading = useChatStore((s) => s.loading);
  const sending = useChatStore((s) => s.sending);
  const none = () => undefined;
  return (
    <ChatPanel
      messages={messages}
      prompt=""
      loading={loading}
      activeThreadId="th-1"
      hasActiveWorkspace
      sending={sending}
      onPromptChange={none}
      onSubmit={(event) => event.preventDefault()}
      onResumeSubmit={resume}
      onStop={none}
      onRetry={none}
      onDeleteThread={none}
      onExitCharacterRepair={none}
    />
  );
}

describe('a batch review that another send answers', () => {
  const pkg = '请按以下标注修改：第三章节奏太快';
  // The annotation hand-over's send, as the artifacts panel makes it.
  const handOver = () => useChatStore.getState().submit(pkg, { characterRepair: false, place: shownPlace(useChatStore.getState) });
  const sent = () => h.stream.streams.map((s) => s.request.body as { prompt?: string; resume?: string });
  const card = () => screen.queryByTestId('review-card');
  const continueButton = () => within(card()!).getByRole('button', { name: /^继续写/ });
  const settleRuns = () => waitFor(() => expect(useChatStore.getState().loading).toBe(false));

  beforeEach(() => {
    useContentStore.setState({ outlinePipeline: { kind: 'five', phase: 'text', ready: { ready: false, next: '' } }, outlineFiles: [] });
    useStageSessionStore.setState({ historyView: null, pendingTransition: null, transitioning: false, batchSize: 5, lastBatchUsage: null });
    useChatStore.setState({ messages: asking(review('batch')), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    h.stream.host.route('PUT', '/api/workspaces/ws-1/writing/mode', json(200, { stage_modes: { text: 'auto' }, auto_eligible: ['text'], batch_size: 5 }));
    h.stream.script('stage-rows');
  });

  it('the package goes as the review\'s answer, and the card goes with the question', async () => {
    render(<Conversation />);
    expect(card()).not.toBeNull();
    await act(handOver);
    await settleRuns();
    expect(sent()).toEqual([expect.objectContaining({ resume: pkg, trace_id: 'tr-asked' })]);
    expect(useChatStore.getState().messages[1]).toMatchObject({ status: 'answered' });
    expect(useChatStore.getState().messages[1].awaitingInput).toBeUndefined();
    expect(card()).toBeNull();
  });

  it('while the package is prepared the card is locked, and the package answers the review', async () => {
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    render(<Conversation />);
    let handed!: Promise<void>;
    act(() => void (handed = handOver()));
    await waitFor(() => expect(useChatStore.getState().sending).toBe(true));
    expect(continueButton()).toBeDisabled();
    await act(async () => {
      budget.resolve(5);
      await handed;
    });
    await settleRuns();
    expect(sent()).toEqual([expect.objectContaining({ resume: pkg })]);
    expect(card()).toBeNull();
  });

  // The card's press is out (at its mode switch, or at its budget) when the package overtakes it and answers the
  // review: the card's answer has no question left, and a prompt of it would ask for a batch nobody is reviewing.
  // The writer is told, as of every answer not sent.
  it.each([
    ['at its mode switch', 'mode'],
    ['at its budget', 'budget'],
  ] as const)('a press held %s and overtaken by the package is not sent as a prompt', async (_name, held) => {
    const user = userEvent.setup();
    const modeCalls = held === 'mode' ? holdRoute(h.stream.host, 'PUT', '/api/workspaces/ws-1/writing/mode') : [];
    const cardBudget = deferred<number>();
    let budgets = 0;
    useBillingStore.setState({ submissionBudget: () => (held === 'budget' && budgets++ === 0 ? cardBudget.promise : Promise.resolve(5)) });
    render(<Conversation />);
    await user.click(continueButton());
    if (held === 'mode') await waitFor(() => expect(modeCalls).toHaveLength(1));
    else await waitFor(() => expect(budgets).toBe(1));
    await act(handOver);
    await settleRuns();
    expect(sent()).toEqual([expect.objectContaining({ resume: pkg })]);
    expect(card()).toBeNull();
    await act(async () => {
      if (held === 'mode') modeCalls[0].resolve(json(200, { stage_modes: { text: 'auto' }, auto_eligible: ['text'], batch_size: 5 }));
      else cardBudget.resolve(5);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    await settleRuns();
    expect(sent()).toEqual([expect.objectContaining({ resume: pkg })]);
    expect(useChatStore.getState().messages.filter((m) => m.role === 'user').map((m) => m.content)).toEqual(['写', pkg]);
    expect(toast.error.mock.calls).toEqual([['问题已由刚发出的消息回答，「继续写 5 章」未发出。']]);
  });
});

// The run asks its next question with the options of the one just answered: the card drawn for it is another
// question's, and starts empty, whichever way the answer typed for the first one went.
describe('an interview card drawn for the next question', () => {
  const options = [{ label: '男' }, { label: '女' }];
  const first: AwaitingInput = { kind: 'choice', question: '配角的性别？', options, multi_select: false, askedAt: 'x' };
  const pkg = '请按以下标注修改：配角再老一些';
  const sse = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
  const option = (label: string) => screen.getByRole('button', { name: new RegExp(`^${label}`) });
  const submit = () => screen.getByRole('button', { name: '提交' });
  const customField = () => screen.queryByPlaceholderText(/^(补充说明（可选）|输入你的想法)$/);
  const settleRuns = () => waitFor(() => expect(useChatStore.getState().loading).toBe(false));

  /** The next stream asks the next question with the same options; it ends at once or when `end` is called. */
  function asksNext(endAtOnce: boolean) {
    let end = () => undefined as void;
    h.stream.answerNext((request) => {
      const send = (chunk: string) => h.stream.emit('sse_chunk', { stream_id: request.stream_id, chunk });
      end = () => h.stream.emit('sse_end', { stream_id: request.stream_id, ok: true });
      setTimeout(() => {
        send(sse('interrupt', { kind: 'choice', question: '主角的性别？', options, multi_select: false }));
        if (endAtOnce) end();
      }, 0);
      return null;
    });
    return { end: () => end() };
  }

  it.each([
    ['its answer went out and the next question is drawn while the press is still out', 'sent'],
    ['its answer was dropped: the hand-over\'s package answered the first question, and its run asks the next', 'dropped'],
  ] as const)('%s: nothing of the first answer is selected or typed', async (_name, order) => {
    const user = userEvent.setup();
    useChatStore.setState({ messages: asking(first), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    const cardBudget = deferred<number>();
    let budgets = 0;
    useBillingStore.setState({ submissionBudget: () => (order === 'dropped' && budgets++ === 0 ? cardBudget.promise : Promise.resolve(5)) });
    const next = asksNext(order === 'dropped');
    render(<Conversation />);
    await user.click(option('男'));
    await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
    await user.type(customField()!, '年长十岁');
    await user.click(submit());
    if (order === 'dropped') {
      await waitFor(() => expect(budgets).toBe(1));
      await act(() => useChatStore.getState().submit(pkg, { characterRepair: false, place: shownPlace(useChatStore.getState) }));
    }
    await waitFor(() => expect(useChatStore.getState().messages.at(-1)?.awaitingInput?.question).toBe('主角的性别？'));
    await act(async () => {
      if (order === 'dropped') cardBudget.resolve(5);
      else next.end();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    await settleRuns();
    const sent = h.stream.streams.map((s) => (s.request.body as { resume?: string }).resume);
    expect(sent).toEqual([order === 'sent' ? '男（年长十岁）' : pkg]);
    expect(toast.error.mock.calls).toEqual(order === 'sent' ? [] : [['问题已由刚发出的消息回答，「男（年长十岁）」未发出。']]);
    expect(option('男')).toBeEnabled();
    expect(option('男')).toHaveAttribute('aria-pressed', 'false');
    expect(customField()).toBeNull();
    expect(submit()).toBeDisabled();
  });
});
