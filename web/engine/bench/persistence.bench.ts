// Message cache writes during a long run: 60 s of a run changing the chat 20 times a second over a 200-message
// thread, with the message persistence on and the store plugin held in memory. Prints the cache writes, the bytes
// serialised for them and the writes per minute, against the target (one write per 10 s window and one when
// loading ends; the debounce alone would write once, at the end).
import { expect, it, vi } from 'vitest';
import { configureSessionStore } from '../../core/sessionStore';
import { CACHE_SAVE_MAX_WAIT_MS, startMessagePersistence } from '../messageCache';
import type { ChatMessage } from '../messages';
import { installWorkspaceRecord, thread } from '../testing/workspaceRecord';
import { useChatStore } from '../useChatStore';
import { report } from './benchBridge';

const RUN_MS = 60_000;
const CHANGES_PER_S = 20;
const TARGET_WRITES = RUN_MS / CACHE_SAVE_MAX_WAIT_MS + 1;

/** The store plugin over one in-memory file, counting what the message cache writes. */
function installMemoryStoreHost() {
  const file = new Map<string, unknown>();
  const writes: number[] = [];
  const ipc = {
    async invoke(cmd: string, args: { key?: string; value?: unknown; json?: string }) {
      switch (cmd) {
        case 'plugin:store|load':
          return 1;
        case 'plugin:store|set': {
          const text = args.json ?? JSON.stringify(args.value);
          if (args.key?.startsWith('msg:')) writes.push(text.length);
          file.set(args.key!, JSON.parse(text));
          return null;
        }
        case 'plugin:store|get':
          return { exists: file.has(args.key!), value: file.get(args.key!) ?? null };
        default:
          return null;
      }
    },
    async listen() {
      return () => undefined;
    },
  };
  (globalThis as unknown as { window: unknown }).window = { __QUELT_IPC__: ipc, addEventListener: () => undefined };
  return { file, writes };
}

function thread200(): ChatMessage[] {
  return Array.from({ length: 200 }, (_, i): ChatMessage =>
    i % 2 === 0
      ? { role: 'user', content: `第 ${i / 2} 个请求`, messageId: `u-${i}` }
      : { role: 'assistant', content: `## 回复 ${i}\n\n${'正文段落。'.repeat(40)}`, status: 'completed', traceId: `tr-${i}` },
  );
}

it('writes a long run into the cache about every 10 s', async () => {
  vi.useFakeTimers();
  const { writes } = installMemoryStoreHost();
  installWorkspaceRecord({ workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1')] });
  configureSessionStore({ getUsername: () => 'writer' });
  useChatStore.setState({ messages: thread200(), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' }, loading: false });
  startMessagePersistence();

  useChatStore.setState({ loading: true });
  const started = writes.length;
  const step = 1000 / CHANGES_PER_S;
  let text = '';
  for (let t = 0; t < RUN_MS; t += step) {
    text += '雨夜里的字。';
    useChatStore.getState().setMessages((list) => [...list.slice(0, -1), { role: 'assistant', content: text }]);
    await vi.advanceTimersByTimeAsync(step);
  }
  useChatStore.setState({ loading: false });
  await vi.advanceTimersByTimeAsync(0);
  vi.useRealTimers();

  const during = writes.slice(started);
  const bytes = during.reduce((sum, n) => sum + n, 0);
  report([
    `persistence: ${RUN_MS / 1000} s run, ${CHANGES_PER_S} changes/s, 200-message thread`,
    `  cache writes      ${during.length} (target at most ${TARGET_WRITES}; the 1,500 ms debounce alone: 1, at the end)`,
    `  bytes serialised  ${(bytes / 1024).toFixed(0)} KiB (${(bytes / Math.max(1, during.length) / 1024).toFixed(0)} KiB per write)`,
    `  writes per minute ${(during.length / (RUN_MS / 60_000)).toFixed(1)}`,
  ]);
  expect(during.length).toBeGreaterThan(1);
  expect(during.length).toBeLessThanOrEqual(TARGET_WRITES);
});
