import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { announceAccountEnded } from '../core/accountEvents';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { TEXTS } from './runEndings';
import { useChatStore } from './useChatStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn(), success: vi.fn(), warning: vi.fn() } }));

let h: RunHarness;
beforeEach(() => {
  vi.useFakeTimers();
  h = installRunHarness();
});
afterEach(() => {
  h.uninstall();
  vi.useRealTimers();
});

// A send prepared under one account and failing under the next: nothing of it is said on the next one's pages.
describe("a send's failure after its account ended", () => {
  it.each([
    ['the budget fails once the account has ended: nothing is said', true, []],
    ['the budget fails with the account still held: the writer is told', false, [TEXTS.budgetFailure]],
  ])('%s', async (_name, ends, said) => {
    useBillingStore.setState({
      submissionBudget: async () => {
        if (ends) announceAccountEnded();
        throw new Error('');
      },
    });
    await h.settle(() => useChatStore.getState().submit('写第一章'));
    expect(h.toasts().map((t) => t.text)).toEqual(said);
    expect(h.stream.streams).toEqual([]);
  });
});

// A first send still making its thread when its account ends: the next account's composer and cards are free at
// once, and the run's late end counts nothing of the next account's runs down.
describe("a run of an ended account still making its thread", () => {
  it('leaves the next account free, and its late end leaves the next account\'s run going', async () => {
    h.uninstall();
    h = installRunHarness({ threadId: '', billingOn: false });
    const created = deferred<FakeAnswer>();
    h.stream.host.route('POST', '/api/threads', () => created.promise);
    const first = useChatStore.getState().submit('写一个故事').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    expect(useChatStore.getState().loading).toBe(true);
    announceAccountEnded();
    expect(useChatStore.getState().loading).toBe(false);
    // The next account's run goes on while the ended one's creation answers.
    h.stream.host.route('POST', '/api/threads', () => new Promise<FakeAnswer>(() => {}));
    void useChatStore.getState().submit('下一位的故事').catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(useChatStore.getState().loading).toBe(true);
    created.resolve(json(200, { thread_id: 'th-old', session_name: '写一个故事', workspace_id: 'ws-1', workspace_path: '/w', created_at: '', updated_at: '' }));
    await vi.advanceTimersByTimeAsync(1000);
    await first;
    expect(useChatStore.getState().loading).toBe(true);
  });
});
