import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { announceAccountEnded } from '../core/accountEvents';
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
