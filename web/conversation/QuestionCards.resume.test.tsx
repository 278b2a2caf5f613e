import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { deferred } from '../core/testing/serviceHost';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import type { AwaitingInput, ChatMessage } from '../engine/messages';
import { installRunHarness, type RunHarness } from '../engine/testing/runHarness';
import { installWorkspaceRecord, thread } from '../engine/testing/workspaceRecord';
import { useChatStore } from '../engine/useChatStore';
import { InterviewOptions, ReviewCard, type AnswerSubmit } from './QuestionCards';

// The cards answered through the engine's own resume, as the main page wires them.

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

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
