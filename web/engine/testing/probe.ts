// The engine probe of the end-to-end tests: built apart from the app (one classic script) and evaluated in the
// real window, where it runs the engine's own modules over the page's real bridge. Nothing in the app loads it.
import { useBillingStore } from '../../account/useBillingStore';
import { fetchCurrentUser } from '../../core/api';
import { configureSessionStore } from '../../core/sessionStore';
import type { Thread } from '../../core/types';
import { startMessagePersistence } from '../messageCache';
import { engineToasts } from '../notify';
import { buildGenerateRequest, EventFramer, type GenerateInput, type StreamEvent } from '../protocol';
import { openEventStream, type OpenStreamOptions } from '../transport';
import { useChatStore } from '../useChatStore';
import { useTraceStore } from '../useTraceStore';
import { installWorkspaceRecord, type WorkspaceRecord } from './workspaceRecord';

export interface ProbeStreamResult {
  events: StreamEvent[];
  /** The text of the failed read that ended the stream, or null for a regular end (not "error": WebDriver would
   * take a result with that key for its own failure). */
  failure: string | null;
  /** Byte arrays read. */
  reads: number;
}

/** Streams one service call through the transport and the framer; answers the decoded events. */
async function openStream(path: string, options: OpenStreamOptions = {}): Promise<ProbeStreamResult> {
  const reader = await openEventStream(path, options);
  const framer = new EventFramer();
  const events: StreamEvent[] = [];
  let reads = 0;
  let failure: string | null = null;
  try {
    for (;;) {
      const result = await reader.read();
      if (result.done) break;
      reads += 1;
      events.push(...framer.push(result.value));
    }
    events.push(...framer.finish());
  } catch (error) {
    failure = error instanceof Error ? error.message : String(error);
  } finally {
    await reader.cancel();
  }
  return { events, failure, reads };
}

// The probe's own engine: its chat and trace stores, the real billing and content stores of its bundle, and
// accessors over a workspace record the test names.
const record: WorkspaceRecord = { workspaceId: '', threadId: '', threads: [] };
installWorkspaceRecord(record);

/**
 * Chooses the book and thread the probe's runs go to, reads the billing account once, and caches the probe's
 * conversation in the signed-in user's store file, as the page does.
 */
async function useWorkspace(workspaceId: string, threadId: string, threads: Thread[] = []): Promise<void> {
  record.workspaceId = workspaceId;
  record.threadId = threadId;
  record.threads = threads;
  const user = await fetchCurrentUser().catch(() => null);
  configureSessionStore({ getUsername: () => user?.username ?? null });
  startMessagePersistence();
  useChatStore.setState({ messages: [], messagesOwner: { workspaceId, threadId } });
  await useBillingStore.getState().refresh();
}

/** Runs a prompt or an answer; answers the failure's text, or null. */
async function settle(run: Promise<void>): Promise<string | null> {
  try {
    await run;
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

function state() {
  const chat = useChatStore.getState();
  const traces = useTraceStore.getState();
  return {
    messages: chat.messages,
    owner: chat.messagesOwner,
    loading: chat.loading,
    threadId: record.threadId,
    traceIds: { active: traces.activeTraceId, live: traces.liveTraceId, runs: traces.traceRuns.map((r) => r.trace_id) },
    toasts: engineToasts(),
  };
}

const probe = {
  openStream,
  generateRequest: (input: GenerateInput) => buildGenerateRequest(input),
  useWorkspace,
  submit: (prompt: string) => settle(useChatStore.getState().submit(prompt)),
  resume: (answer: string) => settle(useChatStore.getState().resume(answer)),
  /** The chat store's stop; returns at once. */
  stop: () => useChatStore.getState().stop(),
  state,
};

declare global {
  interface Window {
    __queltEngineProbe?: typeof probe;
  }
}

window.__queltEngineProbe = probe;
