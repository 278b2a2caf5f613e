import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { announceAccountEnded } from '../core/accountEvents';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { setExecutionDeps } from '../engine/executionDeps';
import { useChatStore } from '../engine/useChatStore';
import { InterviewOptions, REVIEW_TEXTS, ReviewCard } from './QuestionCards';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
const api = vi.hoisted(() => ({ setWritingMode: vi.fn() }));
vi.mock('../core/api', () => api);

const hydrateModes = vi.fn();
const confirmStageReviewAdvance = vi.fn();

beforeEach(() => {
  vi.clearAllMocks();
  hydrateModes.mockResolvedValue(undefined);
  api.setWritingMode.mockResolvedValue({});
  useStageSessionStore.setState({ batchSize: 5, lastBatchUsage: null, hydrateModes, confirmStageReviewAdvance });
  useWorkspaceStore.setState({ activeWorkspaceId: 'ws1' });
  useChatStore.setState({ messagesOwner: { workspaceId: '', threadId: '' } });
  // The shown place is read as the main page reads it.
  setExecutionDeps({
    getActiveThreadId: () => useWorkspaceStore.getState().activeThreadId,
    getActiveWorkspaceId: () => useWorkspaceStore.getState().activeWorkspaceId,
  } as unknown as Parameters<typeof setExecutionDeps>[0]);
});

const options = (...labels: string[]) => labels.map((label) => ({ label, description: `${label}的说明` }));
const deferred = () => {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
};

describe('InterviewOptions', () => {
  const submit = () => screen.getByRole('button', { name: '提交' });
  const option = (label: string) => screen.getByRole('button', { name: new RegExp(`^${label}`) });

  it.each([
    ['multiple choice in click order', true, ['丙', '甲'], '', '丙、甲'],
    ['multiple choice with custom text', true, ['乙', '甲'], ' 多写对话 ', '乙、甲（多写对话）'],
    ['single choice: the last click wins', false, ['甲', '乙'], '', '乙'],
    ['custom text alone', false, [], '我自己来', '我自己来'],
  ])('answers %s', async (_name, multiSelect, clicks, custom, answer) => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<InterviewOptions options={options('甲', '乙', '丙')} multiSelect={multiSelect} onSubmit={onSubmit} disabled={false} />);
    for (const label of clicks) await user.click(option(label));
    if (custom) {
      await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
      await user.type(screen.getByRole('textbox'), custom);
    }
    await user.click(submit());
    expect(onSubmit).toHaveBeenCalledWith(answer, expect.any(Function));
  });

  it('shows the marks of its kind and its placeholder by selection', async () => {
    const user = userEvent.setup();
    render(<InterviewOptions options={options('甲', '乙')} multiSelect onSubmit={vi.fn()} disabled={false} />);
    await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
    expect(screen.getByRole('textbox')).toHaveAttribute('placeholder', '输入你的想法');
    await user.click(option('甲'));
    expect(option('甲')).toHaveTextContent(/^☑/);
    expect(option('甲')).toHaveClass('checked');
    expect(option('乙')).toHaveTextContent(/^☐/);
    expect(screen.getByRole('textbox')).toHaveAttribute('placeholder', '补充说明（可选）');
  });

  it('custom text folded away still counts', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<InterviewOptions options={options('甲')} multiSelect={false} onSubmit={onSubmit} disabled={false} />);
    const toggle = screen.getByRole('button', { name: /自定义 \/ 补充/ });
    await user.click(toggle);
    await user.type(screen.getByRole('textbox'), '补一句');
    await user.click(toggle);
    expect(screen.queryByRole('textbox')).toBeNull();
    await user.click(submit());
    expect(onSubmit).toHaveBeenCalledWith('补一句', expect.any(Function));
  });

  it('single choice: clicking the selected option again clears it and disables 提交', async () => {
    const user = userEvent.setup();
    render(<InterviewOptions options={options('甲', '乙')} multiSelect={false} onSubmit={vi.fn()} disabled={false} />);
    await user.click(option('甲'));
    expect(submit()).toBeEnabled();
    await user.click(option('甲'));
    expect(option('甲')).toHaveTextContent(/^○/);
    expect(submit()).toBeDisabled();
  });

  it('a mode choice has no custom block and answers the chosen label', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<InterviewOptions options={[{ label: 'interactive' }, { label: 'auto' }]} multiSelect={false} onSubmit={onSubmit} disabled={false} />);
    expect(screen.queryByRole('button', { name: /自定义/ })).toBeNull();
    await user.click(option('auto'));
    await user.click(submit());
    expect(onSubmit).toHaveBeenCalledWith('auto', expect.any(Function));
  });

  it('two options with the same label both show; selection goes by label', async () => {
    const user = userEvent.setup();
    render(<InterviewOptions options={[{ label: '同' }, { label: '同', description: '另一个' }]} multiSelect onSubmit={vi.fn()} disabled={false} />);
    const both = screen.getAllByRole('button', { name: /^同/ });
    expect(both).toHaveLength(2);
    await user.click(both[1]);
    expect(both.map((b) => b.textContent?.[0])).toEqual(['☑', '☑']);
  });

  it('locks while handing over and unlocks with its choices when the hand-over is refused', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    const onSubmit = vi.fn().mockReturnValue(pending.promise);
    render(<InterviewOptions options={options('甲', '乙')} multiSelect onSubmit={onSubmit} disabled={false} />);
    await user.click(option('乙'));
    await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
    await user.click(submit());
    for (const button of screen.getAllByRole('button')) expect(button).toBeDisabled();
    expect(screen.getByRole('textbox')).toBeDisabled();
    pending.reject(new Error('no'));
    await waitFor(() => expect(submit()).toBeEnabled());
    expect(option('乙')).toHaveTextContent(/^☑/);
  });

  it('drawn anew while its answer is still out (its thread left and opened again), it stays locked until that settles', async () => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    const pending = deferred();
    const onSubmit = vi.fn().mockReturnValue(pending.promise);
    const first = render(<InterviewOptions options={options('甲')} multiSelect={false} onSubmit={onSubmit} disabled={false} />);
    await user.click(option('甲'));
    await user.click(submit());
    first.unmount();
    render(<InterviewOptions options={options('甲')} multiSelect={false} onSubmit={onSubmit} disabled={false} />);
    expect(option('甲')).toBeDisabled();
    pending.reject(new Error('no'));
    await waitFor(() => expect(option('甲')).toBeEnabled());
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  // An answer the engine dropped is kept for its own question only: thread, trace and question name it.
  it.each([
    ['the same question of the same run: as typed', 'tr-1', '配角的性别？', true],
    ['another question with the same options: empty', 'tr-1', '主角的性别？', false],
    ['the same question asked by another run: empty', 'tr-2', '配角的性别？', false],
  ])('an answer dropped, the card drawn for %s', async (_name, traceId, question, kept) => {
    const user = userEvent.setup();
    // What earlier cases left unsent goes with the account.
    announceAccountEnded();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    const onSubmit = vi.fn((_answer: string, onPrepared?: (sent: boolean) => void) => {
      onPrepared?.(false);
      return Promise.resolve();
    });
    const card = (trace: string, asked: string) => (
      <InterviewOptions options={options('男', '女')} multiSelect={false} onSubmit={onSubmit} disabled={false} traceId={trace} question={asked} />
    );
    const first = render(card('tr-1', '配角的性别？'));
    await user.click(option('男'));
    await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
    await user.type(screen.getByRole('textbox'), '年长十岁');
    await user.click(submit());
    await waitFor(() => expect(submit()).toBeEnabled());
    first.unmount();
    render(card(traceId, question));
    expect(option('男')).toHaveAttribute('aria-pressed', String(kept));
    expect((screen.queryByRole('textbox') as HTMLTextAreaElement | null)?.value ?? '').toBe(kept ? '年长十岁' : '');
    expect(submit()).toHaveProperty('disabled', !kept);
  });

  it('stays locked after a hand-over that succeeded', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<InterviewOptions options={options('甲')} multiSelect={false} onSubmit={onSubmit} disabled={false} />);
    await user.click(option('甲'));
    await user.click(submit());
    await waitFor(() => expect(onSubmit).toHaveBeenCalled());
    expect(option('甲')).toBeDisabled();
    expect(submit()).toBeDisabled();
  });
});

describe('ReviewCard', () => {
  const field = () => screen.getByRole('spinbutton', { name: '章数' });
  const primary = () => screen.getByRole('button', { name: /^(继续写|确认通过)/ });

  it.each([
    ['batch', '正文批次已写完，请审查'],
    ['style', '文风卡已起草，请过目'],
    ['stage', '本段产物已齐，请审查'],
  ] as const)('a %s review is titled %s', (reviewKind, title) => {
    render(<ReviewCard reviewKind={reviewKind} onSubmit={vi.fn()} disabled={false} />);
    expect(screen.getByTestId('review-card')).toHaveTextContent(title);
    expect(screen.queryByRole('spinbutton') !== null).toBe(reviewKind === 'batch');
  });

  it.each([
    [{ chapters: 5, totalTokens: 123_456 }, '上一批：5 章 · 约 12.3 万 tokens'],
    [null, '上一批消耗：暂无数据'],
  ])('shows the usage line of the last batch (%j)', (usage, line) => {
    useStageSessionStore.setState({ lastBatchUsage: usage });
    render(<ReviewCard reviewKind="batch" onSubmit={vi.fn()} disabled={false} />);
    expect(document.querySelector('.review-usage')).toHaveTextContent(line);
  });

  it.each([
    ['', '继续写 ? 章', false],
    ['0', '继续写 0 章', false],
    ['-3', '继续写 -3 章', false],
    ['150', '继续写 150 章', false],
    ['2.5', '继续写 2.5 章', true],
    ['100', '继续写 100 章', true],
  ])('a chapter field of %j reads %j, enabled: %s', async (text, label, enabled) => {
    const user = userEvent.setup();
    render(<ReviewCard reviewKind="batch" onSubmit={vi.fn()} disabled={false} />);
    expect(field()).toHaveValue(5);
    await user.clear(field());
    if (text) await user.type(field(), text);
    expect(primary()).toHaveTextContent(label);
    expect(primary().hasAttribute('disabled')).toBe(!enabled);
  });

  it('继续写 switches the text stage to automatic, re-reads the modes without waiting and sends the parsed count', async () => {
    const user = userEvent.setup();
    hydrateModes.mockReturnValue(new Promise(() => undefined));
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} />);
    await user.clear(field());
    await user.type(field(), '2.5');
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('继续写 2 章', expect.any(Function)));
    expect(api.setWritingMode).toHaveBeenCalledWith('ws1', 'text', 'auto', 2);
    expect(hydrateModes).toHaveBeenCalledWith('ws1');
    expect(toast.error).not.toHaveBeenCalled();
  });

  it.each([
    ['an error of the service', new Error('批次过大'), '批次过大'],
    ['a failure of the host', 'HTTP client 未初始化', '模式切换失败，请重试。'],
  ])('a failing switch (%s) toasts and still sends the answer', async (_name, failure, text) => {
    const user = userEvent.setup();
    api.setWritingMode.mockRejectedValue(failure);
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('继续写 5 章', expect.any(Function)));
    expect(toast.error).toHaveBeenCalledWith(text);
    expect(hydrateModes).not.toHaveBeenCalled();
  });

  it('a switch that fails after the account ended says nothing on the next account\'s pages', async () => {
    const user = userEvent.setup();
    const switched = deferred();
    api.setWritingMode.mockReturnValue(switched.promise);
    render(<ReviewCard reviewKind="batch" onSubmit={vi.fn().mockResolvedValue(undefined)} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(api.setWritingMode).toHaveBeenCalled());
    announceAccountEnded();
    switched.reject(new Error('Internal Server Error: ws1'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(toast.error).not.toHaveBeenCalled();
  });

  // The writer leaves the card's thread (or its book) while the mode switch is out: the answer is the card's
  // thread's, and goes nowhere else.
  it.each([
    ['another thread', { activeThreadId: 'th-2' }],
    ['another book', { activeWorkspaceId: 'ws2', activeThreadId: 'th-9' }],
  ])('继续写 whose mode switch answers after the writer opened %s sends nothing', async (_n, moved) => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    const switched = deferred();
    api.setWritingMode.mockReturnValue(switched.promise);
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(api.setWritingMode).toHaveBeenCalledWith('ws1', 'text', 'auto', 5));
    useWorkspaceStore.setState(moved);
    switched.resolve();
    await waitFor(() => expect(hydrateModes).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(onSubmit).not.toHaveBeenCalled();
    // The mode is switched already: the writer is told, and back in its thread the card is pressed again.
    expect(toast.error).toHaveBeenCalledWith(REVIEW_TEXTS.continueLeft(5));
    useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', activeThreadId: 'th-1' });
    await waitFor(() => expect(primary()).toBeEnabled());
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('继续写 5 章', expect.any(Function)));
  });

  // Past the mode switch the answer waits in the engine (its budget): the writer leaving then drops it there, and
  // the engine reports it not sent. The writer is told as above; an ended account's is said nothing.
  it.each([
    ['another thread', { activeThreadId: 'th-2' }, false, true],
    ['another book', { activeWorkspaceId: 'ws2', activeThreadId: 'th-9' }, false, true],
    ['the sign-in page (signed out)', { activeWorkspaceId: '', activeThreadId: '' }, true, false],
  ])('继续写 whose answer is dropped in the engine after the writer opened %s', async (_n, moved, signOut, told) => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    const onSubmit = vi.fn(async (_answer: string, onPrepared?: (sent: boolean, deleted?: boolean) => void) => {
      if (signOut) announceAccountEnded();
      useWorkspaceStore.setState(moved);
      onPrepared?.(false, false);
    });
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} traceId="tr1" />);
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(toast.error.mock.calls).toEqual(told ? [[REVIEW_TEXTS.continueLeft(5)]] : []);
    useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', activeThreadId: 'th-1' });
    await waitFor(() => expect(primary()).toBeEnabled());
  });

  // The card is drawn anew when its thread is opened again: the press still out holds it there.
  it('继续写 left and opened again while its mode switch is out: the card comes back locked and sends once', async () => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    const switched = deferred();
    api.setWritingMode.mockReturnValue(switched.promise);
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    const first = render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} traceId="tr1" />);
    await user.click(primary());
    await waitFor(() => expect(api.setWritingMode).toHaveBeenCalledTimes(1));
    first.unmount();
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} traceId="tr1" />);
    expect(primary()).toBeDisabled();
    await user.click(primary());
    switched.resolve();
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('继续写 5 章', expect.any(Function)));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(api.setWritingMode).toHaveBeenCalledTimes(1);
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it('继续写 without an active workspace sends the answer without switching', async () => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeWorkspaceId: '' });
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="batch" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('继续写 5 章', expect.any(Function)));
    expect(api.setWritingMode).not.toHaveBeenCalled();
  });

  it.each([
    [false, null],
    [true, '确认通过'],
  ])('a stage review sends %s when the advance answers %s', async (advanced, answer) => {
    const user = userEvent.setup();
    confirmStageReviewAdvance.mockResolvedValue(advanced);
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="stage" onSubmit={onSubmit} disabled={false} traceId="tr1" reviewId="rv1" />);
    await user.click(primary());
    await waitFor(() => expect(confirmStageReviewAdvance).toHaveBeenCalledWith('ws1', 'tr1', 'rv1'));
    if (answer) await waitFor(() => expect(onSubmit).toHaveBeenCalledWith(answer, expect.any(Function)));
    else {
      await waitFor(() => expect(primary()).toBeEnabled());
      expect(onSubmit).not.toHaveBeenCalled();
    }
  });

  // The stage has moved on and its card is answered: a 确认通过 the engine drops after the writer left the new
  // stage's thread cannot be pressed again, so the writer is told; an ended account's is said nothing.
  it.each([
    ['another thread', { activeThreadId: 'th-2' }, false, true],
    ['another book', { activeWorkspaceId: 'ws2', activeThreadId: 'th-9' }, false, true],
    ['the sign-in page (signed out)', { activeWorkspaceId: '', activeThreadId: '' }, true, false],
  ])('确认通过 after the advance, dropped in the engine once the writer opened %s', async (_n, moved, signOut, told) => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    confirmStageReviewAdvance.mockImplementation(async () => {
      useWorkspaceStore.setState({ activeThreadId: 'th-next' });
      return true;
    });
    const onSubmit = vi.fn(async (_answer: string, onPrepared?: (sent: boolean, deleted?: boolean) => void) => {
      if (signOut) announceAccountEnded();
      useWorkspaceStore.setState(moved);
      onPrepared?.(false, false);
    });
    render(<ReviewCard reviewKind="stage" onSubmit={onSubmit} disabled={false} traceId="tr1" reviewId="rv1" />);
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(toast.error.mock.calls).toEqual(told ? [[REVIEW_TEXTS.confirmLeft]] : []);
  });

  // The advance opens the next stage's thread and shows it: 确认通过 is that thread's first answer.
  it('a stage review sends 确认通过 into the thread its advance opened', async () => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeThreadId: 'th-1' });
    confirmStageReviewAdvance.mockImplementation(async () => {
      useWorkspaceStore.setState({ activeThreadId: 'th-next' });
      return true;
    });
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="stage" onSubmit={onSubmit} disabled={false} traceId="tr1" reviewId="rv1" />);
    await user.click(primary());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith('确认通过', expect.any(Function)));
  });

  // Just after another book is chosen, the thread left is still shown (and its card pressable) until the new
  // book's thread list answers: the card acts for its own thread's book.
  it.each([
    ['确认通过', 'stage' as const],
    ['继续写', 'batch' as const],
  ])('%s on a card shown while another book loads acts for the card\'s book', async (_, reviewKind) => {
    const user = userEvent.setup();
    useWorkspaceStore.setState({ activeWorkspaceId: 'ws2', activeThreadId: 'th-1' });
    useChatStore.setState({ messagesOwner: { workspaceId: 'ws1', threadId: 'th-1' } });
    confirmStageReviewAdvance.mockResolvedValue(false);
    render(<ReviewCard reviewKind={reviewKind} onSubmit={vi.fn().mockResolvedValue(undefined)} disabled={false} traceId="tr1" />);
    await user.click(primary());
    const asked = reviewKind === 'stage' ? confirmStageReviewAdvance : api.setWritingMode;
    await waitFor(() => expect(asked).toHaveBeenCalledTimes(1));
    expect(asked.mock.calls[0][0]).toBe('ws1');
  });

  it('a stage review without a trace passes the empty text, and without a workspace sends nothing', async () => {
    const user = userEvent.setup();
    confirmStageReviewAdvance.mockResolvedValue(true);
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    const { unmount } = render(<ReviewCard reviewKind="stage" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(confirmStageReviewAdvance).toHaveBeenCalledWith('ws1', '', undefined));
    unmount();
    onSubmit.mockClear();
    confirmStageReviewAdvance.mockClear();
    useWorkspaceStore.setState({ activeWorkspaceId: '' });
    render(<ReviewCard reviewKind="stage" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    await waitFor(() => expect(primary()).toBeEnabled());
    expect(confirmStageReviewAdvance).not.toHaveBeenCalled();
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('a style review sends 确认通过 at once', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockResolvedValue(undefined);
    render(<ReviewCard reviewKind="style" onSubmit={onSubmit} disabled={false} />);
    await user.click(primary());
    expect(onSubmit).toHaveBeenCalledWith('确认通过', expect.any(Function));
    expect(confirmStageReviewAdvance).not.toHaveBeenCalled();
  });

  it('打回 sends the trimmed text, enabled only when it says something; a refusal unlocks the card', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn().mockRejectedValue(new Error('busy'));
    render(<ReviewCard reviewKind="style" onSubmit={onSubmit} disabled={false} />);
    await user.click(screen.getByRole('button', { name: '打回修改' }));
    const send = screen.getByRole('button', { name: '提交打回' });
    const text = screen.getByPlaceholderText('打回意见：只写要改的地方，没提到的内容不会被改动');
    await user.type(text, '   ');
    expect(send).toBeDisabled();
    await user.type(text, ' 第二章太短 ');
    await user.click(send);
    expect(onSubmit).toHaveBeenCalledWith('打回：第二章太短', expect.any(Function));
    await waitFor(() => expect(send).toBeEnabled());
    expect(text).toHaveValue('    第二章太短 ');
  });

  it('locks everything while a stage advance is under way', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    confirmStageReviewAdvance.mockReturnValue(pending.promise.then(() => true));
    render(<ReviewCard reviewKind="stage" onSubmit={vi.fn().mockResolvedValue(undefined)} disabled={false} />);
    await user.click(screen.getByRole('button', { name: '打回修改' }));
    await user.click(primary());
    for (const button of screen.getAllByRole('button')) expect(button).toBeDisabled();
    expect(screen.getByRole('textbox')).toBeDisabled();
    pending.resolve();
  });
});

describe('while a run loads', () => {
  it('both cards are wholly disabled', async () => {
    const user = userEvent.setup();
    render(
      <>
        <InterviewOptions options={options('甲')} multiSelect={false} onSubmit={vi.fn()} disabled />
        <ReviewCard reviewKind="batch" onSubmit={vi.fn()} disabled />
      </>,
    );
    await user.click(screen.getByRole('button', { name: /自定义 \/ 补充/ }));
    expect(screen.queryByRole('textbox')).toBeNull();
    for (const control of [...screen.getAllByRole('button'), screen.getByRole('spinbutton')]) expect(control).toBeDisabled();
  });
});
