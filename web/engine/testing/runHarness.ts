// A run under Vitest: the stream host, the workspace record, the real chat and trace stores, and the billing
// store with its service calls replaced. Only tests import it.
import { vi } from 'vitest';
import { useBillingStore } from '../../account/useBillingStore';
import { json } from '../../core/testing/serviceHost';
import type { BillingAccount } from '../../core/types';
import { clearEngineToasts, engineToasts } from '../notify';
import { useChatStore } from '../useChatStore';
import { useTraceStore } from '../useTraceStore';
import { installStreamHost, type StreamHost } from './streamHost';
import { installWorkspaceRecord, thread, type WorkspaceRecord } from './workspaceRecord';

export interface RunHarness {
  stream: StreamHost;
  record: WorkspaceRecord;
  billing: { refresh: ReturnType<typeof vi.fn>; receiveOperation: ReturnType<typeof vi.fn> };
  /** Starts a call and runs the timers until it settles; answers its rejection, if any. */
  settle: (call: () => Promise<void>) => Promise<unknown>;
  reply: () => ReturnType<typeof useChatStore.getState>['messages'][number];
  toasts: () => ReturnType<typeof engineToasts>;
  uninstall: () => void;
}

const account = (enabled: boolean): BillingAccount => ({
  balance: 100, reserved: 0, total_balance: 100, enabled, default_budgets: { default: 5 }, operations: [], transactions: [],
});

export function installRunHarness({ billingOn = true, threadId = 'th-1', threadName = '第一次对话' } = {}): RunHarness {
  const stream = installStreamHost();
  const record: WorkspaceRecord = { workspaceId: 'ws-1', threadId, threads: threadId ? [thread(threadId, threadName)] : [] };
  installWorkspaceRecord(record);
  const refresh = vi.fn(async () => null);
  const receiveOperation = vi.fn();
  useBillingStore.setState({
    account: account(billingOn),
    owner: 'writer',
    phase: 'default',
    submissionBudget: async () => (billingOn ? 5 : null),
    refresh,
    receiveOperation,
  });
  useChatStore.setState({ messages: [], messagesOwner: { workspaceId: 'ws-1', threadId }, loading: false, prompt: '', characterRepair: false, characterRepairWorkspaceId: '', streamReader: null, hasHistory: false, historyFailedThreadIds: [] });
  useChatStore.getState().clearThreadMessages();
  useTraceStore.setState({ traceRuns: [], runsThreadId: '', activeTraceId: '', liveTraceId: '', traceDetail: null, historyDetails: {} });
  clearEngineToasts();
  stream.host.route('POST', '/api/threads', (request) => {
    const body = request.body as { workspace_id: string; session_name: string };
    return json(200, { ...thread('th-new', body.session_name, body.workspace_id) });
  });
  stream.host.route('PATCH', `/api/threads/${threadId}`, (request) => json(200, thread(threadId, (request.body as { session_name: string }).session_name)));
  return {
    stream,
    record,
    billing: { refresh, receiveOperation },
    async settle(call) {
      let outcome: unknown = undefined;
      let done = false;
      const running = call().then(
        () => (done = true),
        (error: unknown) => {
          outcome = error;
          done = true;
        },
      );
      for (let i = 0; i < 200 && !done; i++) await vi.advanceTimersByTimeAsync(1000);
      await running;
      return outcome;
    },
    reply: () => useChatStore.getState().messages.at(-1)!,
    toasts: () => engineToasts(),
    uninstall: () => stream.uninstall(),
  };
}
