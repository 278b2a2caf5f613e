// @vitest-environment jsdom
// Render check: a thread of 500 messages and a live run (stage-rows, then a 2,000-event slice of long-20k)
// applied through the stores, drawn by memoised rows keyed by the message object with the shared Markdown
// components and the flows of useStageFlows. A profiler records every commit; under Vitest React runs its
// development build, so the figures are upper bounds. Prints commits, p50, p95 and max ms per commit, and rows
// drawn per commit.
import { render } from '@testing-library/react';
import { Profiler, memo } from 'react';
import { expect, it } from 'vitest';
import { renderWhole, sampleVars } from '../../../tests/service/lib/script.mjs';
import { useBillingStore } from '../../account/useBillingStore';
import { ChatPanel } from '../../conversation/ChatPanel';
import { useFrameSampled } from '../../conversation/useFrameSampled';
import { MarkdownStreamThrottle, MarkdownView } from '../../core/markdown';
import type { ChatMessage } from '../messages';
import type { StageFlow } from '../stageFlow';
import { characterCutter } from '../testing/streamHost';
import { fixtures } from '../testing/fixtures';
import { installWorkspaceRecord, thread } from '../testing/workspaceRecord';
import { useChatStore } from '../useChatStore';
import { useStageFlows } from '../useStageFlows';
import { useTraceStore } from '../useTraceStore';
import { installBenchBridge, report } from './benchBridge';

const TARGET_MS = 16;
let rowsDrawn = 0;
const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const Row = memo(function Row({ message, flow }: { message: ChatMessage; flow: StageFlow | null }) {
  rowsDrawn++;
  return (
    <div data-role={message.role}>
      <MarkdownView>{message.content}</MarkdownView>
      {message.tools?.map((t) => <span key={t.key}>{t.name}</span>)}
      {flow ? <small>{flow.stages.length}</small> : null}
    </div>
  );
});

function Thread() {
  const messages = useChatStore((s) => s.messages);
  const traceDetail = useTraceStore((s) => s.traceDetail);
  const historyDetails = useTraceStore((s) => s.historyDetails);
  const flows = useStageFlows(messages, traceDetail, historyDetails);
  return (
    <>
      {messages.map((m, i) => (
        <Row key={m.messageId ?? i} message={m} flow={flows[i]} />
      ))}
    </>
  );
}

function fakeBilling() {
  useBillingStore.setState({
    account: { balance: 100, reserved: 0, total_balance: 100, enabled: true, default_budgets: {}, operations: [], transactions: [] },
    owner: 'writer',
    submissionBudget: async () => 5,
    refresh: async () => null,
    receiveOperation: () => undefined,
  });
}

function earlier(pairs: number): ChatMessage[] {
  const list: ChatMessage[] = [];
  for (let i = 0; i < pairs; i++) {
    list.push({ role: 'user', content: `第 ${i} 个请求`, messageId: `u-${i}` });
    list.push({
      role: 'assistant',
      content: `## 回复 ${i}\n\n- 要点一\n- 要点二\n\n**正文**片段。`,
      status: 'completed',
      traceId: `tr-${i}`,
      tools: [{ key: `c-${i}`, name: 'write_file', status: 'done' }],
      rows: [{ seq: 1, id: `x-${i}`, kind: 'text', text: '正文', status: 'complete', startedAt: 0 }],
    });
  }
  return list;
}

async function play(bridge: ReturnType<typeof installBenchBridge>, text: string) {
  const bytes = new TextEncoder().encode(text);
  const cut = characterCutter();
  for (let at = 0; at < bytes.length; at += 2048) {
    bridge.chunk(cut(bytes.subarray(at, at + 2048)));
    await tick();
  }
  bridge.end();
}

it('draws a live run into a thread of 500 messages', async () => {
  const bridge = installBenchBridge();
  installWorkspaceRecord({ workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1', '基准会话')] });
  fakeBilling();
  // The list shown belongs to the thread the runs go to, or the first run would open that thread afresh.
  useChatStore.setState({ messages: earlier(250), messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
  const commits: Array<{ ms: number; rows: number }> = [];
  let before = 0;
  render(
    <Profiler id="thread" onRender={(_id, _phase, actual) => {
      commits.push({ ms: actual, rows: rowsDrawn - before });
      before = rowsDrawn;
    }}>
      <Thread />
    </Profiler>,
  );
  commits.length = 0;
  before = rowsDrawn;
  let updates = 0;
  useChatStore.subscribe(() => updates++);

  const vars = sampleVars({ thread_id: 'th-1' });
  const first = useChatStore.getState().submit('#run:stage-rows');
  await tick();
  await play(bridge, renderWhole(fixtures, 'stage-rows', vars).text);
  await first;
  const long = renderWhole(fixtures, 'long-20k', vars);
  const slice = long.actions.filter((a) => a.kind === 'block').slice(0, 2000).map((a) => (a.kind === 'block' ? a.text : '')).join('');
  const second = useChatStore.getState().submit('#run:long-20k');
  await tick();
  await play(bridge, slice);
  await second;

  const times = commits.map((c) => c.ms).sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  const maxRows = Math.max(...commits.map((c) => c.rows));
  report([
    `render: ${commits.length} commits for ${updates} chat updates, p50 ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${times.at(-1)?.toFixed(2)} ms (target < ${TARGET_MS} ms)`,
    `rows drawn per commit: max ${maxRows} (target ≤ 2), total ${commits.reduce((n, c) => n + c.rows, 0)}`,
  ]);
  expect(useChatStore.getState().messages.length).toBe(504);
});

// The same runs drawn by the chat panel itself, as the main page mounts it (messages and live trace sampled per frame),
// each event read on its own as the window delivers them. Prints commits, p50, p95 and max ms per commit, and
// the wall time of the whole.
function Section() {
  const loading = useChatStore((s) => s.loading);
  const messages = useFrameSampled(useChatStore((s) => s.messages), loading);
  const traceDetail = useFrameSampled(useTraceStore((s) => s.traceDetail), loading);
  const historyDetails = useTraceStore((s) => s.historyDetails);
  const flows = useStageFlows(messages, traceDetail, historyDetails);
  return (
    <ChatPanel
      messages={messages}
      prompt=""
      loading={loading}
      activeThreadId="th-1"
      hasActiveWorkspace
      stageFlows={flows}
      onPromptChange={noop}
      onSubmit={noop}
      onResumeSubmit={noopAsync}
      onStop={noop}
      onRetry={noop}
      onDeleteThread={noop}
      onExitCharacterRepair={noop}
    />
  );
}
const noop = () => undefined;
const noopAsync = async () => undefined;

async function playEvents(bridge: ReturnType<typeof installBenchBridge>, blocks: string[]) {
  for (const block of blocks) {
    bridge.chunk(block);
    await tick();
  }
  bridge.end();
}

it('draws the same runs through the chat panel, one read per event', async () => {
  const bridge = installBenchBridge();
  installWorkspaceRecord({ workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1', '基准会话')] });
  fakeBilling();
  useChatStore.setState({ messages: earlier(250), loading: false });
  useTraceStore.setState({ traceDetail: null, historyDetails: {} });
  const commits: number[] = [];
  render(
    <MarkdownStreamThrottle.Provider value={50}>
      <Profiler id="panel" onRender={(_id, _phase, actual) => commits.push(actual)}>
        <Section />
      </Profiler>
    </MarkdownStreamThrottle.Provider>,
  );
  commits.length = 0;
  const vars = sampleVars({ thread_id: 'th-1' });
  const started = performance.now();
  const first = useChatStore.getState().submit('#run:stage-rows');
  await tick();
  await playEvents(bridge, renderWhole(fixtures, 'stage-rows', vars).actions.flatMap((a) => (a.kind === 'block' ? [a.text] : [])));
  await first;
  const long = renderWhole(fixtures, 'long-20k', vars);
  const blocks = long.actions.flatMap((a) => (a.kind === 'block' ? [a.text] : [])).slice(0, 2000);
  const second = useChatStore.getState().submit('#run:long-20k');
  await tick();
  await playEvents(bridge, blocks);
  await second;
  const wall = performance.now() - started;
  const times = [...commits].sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  report([
    `chat panel: ${commits.length} commits, p50 ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${times.at(-1)?.toFixed(2)} ms (target < ${TARGET_MS} ms); ${(wall / 1000).toFixed(1)} s in all`,
  ]);
  expect(useChatStore.getState().messages.length).toBe(504);
});
