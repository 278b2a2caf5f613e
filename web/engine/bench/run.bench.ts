// Apply speed: long-20k (20,000 events) at full speed through the transport, the framer, runGeneration and
// the real chat and trace stores, with 500 earlier messages and billing on (billing, content and stage hooks as
// fakes). Prints wall time, events/s, reads, p50 and p99 ms per read, store notifications and heap growth.
import { expect, it } from 'vitest';
import { renderWhole, sampleVars } from '../../../tests/service/lib/script.mjs';
import { useBillingStore } from '../../account/useBillingStore';
import type { ChatMessage } from '../messages';
import { characterCutter } from '../testing/streamHost';
import { fixtures } from '../testing/fixtures';
import { installWorkspaceRecord, thread } from '../testing/workspaceRecord';
import { useChatStore } from '../useChatStore';
import { useTraceStore } from '../useTraceStore';
import { installBenchBridge, report } from './benchBridge';

const TARGET_EVENTS_PER_S = 50_000;
const CHUNK_BYTES = 4096;
const tick = () => new Promise<void>((resolve) => setImmediate(resolve));

function earlier(pairs: number): ChatMessage[] {
  const list: ChatMessage[] = [];
  for (let i = 0; i < pairs; i++) {
    list.push({ role: 'user', content: `第 ${i} 个请求`, messageId: `u-${i}` });
    list.push({ role: 'assistant', content: `## 回复 ${i}\n\n正文。`, status: 'completed', traceId: `tr-${i}`, tools: [] });
  }
  return list;
}

it('applies long-20k at full speed', async () => {
  const bridge = installBenchBridge();
  installWorkspaceRecord({ workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1', '基准会话')] });
  useBillingStore.setState({
    account: { balance: 100, reserved: 0, total_balance: 100, enabled: true, default_budgets: {}, operations: [], transactions: [] },
    owner: 'writer',
    submissionBudget: async () => 5,
    refresh: async () => null,
    receiveOperation: () => undefined,
  });
  useChatStore.setState({ messages: earlier(250) });
  let chatNotes = 0;
  let traceNotes = 0;
  useChatStore.subscribe(() => chatNotes++);
  useTraceStore.subscribe(() => traceNotes++);

  const whole = renderWhole(fixtures, 'long-20k', sampleVars({ thread_id: 'th-1' }));
  const events = whole.actions.filter((a) => a.kind === 'block' && a.event).length;
  const bytes = new TextEncoder().encode(whole.text);
  const cut = characterCutter();
  const chunks: string[] = [];
  for (let at = 0; at < bytes.length; at += CHUNK_BYTES) chunks.push(cut(bytes.subarray(at, at + CHUNK_BYTES)));

  global.gc?.();
  const heapBefore = process.memoryUsage().heapUsed;
  const run = useChatStore.getState().submit('#run:long-20k');
  await tick();
  const perRead: number[] = [];
  const started = performance.now();
  for (const chunk of chunks) {
    const t0 = performance.now();
    bridge.chunk(chunk);
    await tick();
    perRead.push(performance.now() - t0);
  }
  bridge.end();
  await run;
  const wall = performance.now() - started;
  const heapAfter = process.memoryUsage().heapUsed;
  perRead.sort((a, b) => a - b);
  const at = (q: number) => perRead[Math.min(perRead.length - 1, Math.floor(q * perRead.length))];
  const rate = events / (wall / 1000);
  report([
    `run apply: ${events} events in ${wall.toFixed(0)} ms = ${Math.round(rate)} events/s (target ≥ ${TARGET_EVENTS_PER_S})`,
    `reads ${perRead.length}, p50 ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms per read`,
    `notifications: chat ${chatNotes}, trace ${traceNotes}; heap growth ${((heapAfter - heapBefore) / 1024 / 1024).toFixed(1)} MB`,
    `reply: ${useChatStore.getState().messages.at(-1)?.status}`,
  ]);
  expect(useChatStore.getState().messages.at(-1)?.status).toBe('completed');
});
