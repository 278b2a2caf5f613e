// Run with `npm run bench` (React's production build, as the app ships it): a long reply streamed into the message body, and long reasoning into its live text
// view, with the redraw throttle off so every read renders. Targets: the time per read at 300 KB within 2× that
// at 30 KB, at most 2 Markdown blocks parsed per read, and the reasoning's 1,000 reads within 1 s in all.
import { createElement, type ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe } from 'vitest';
import type { ChatMessage } from '../engine/messages';
import type { MessageRow } from '../engine/rows';
import { MarkdownStreamThrottle, streamedBlockStats } from '../core/markdown';
import { AssistantMessageBody } from './AssistantMessageBody';
import { completeLines } from './duration';
import { RowThoughtText } from './Timelines';

const once = { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 };

/** A root in the document that renders synchronously, as each read of a stream does. */
function mount(element: ReactElement) {
  const container = document.createElement('div');
  document.body.append(container);
  const root = createRoot(container);
  const rerender = (next: ReactElement) => flushSync(() => root.render(next));
  rerender(element);
  return {
    container,
    rerender,
    unmount: () => {
      root.unmount();
      container.remove();
    },
  };
}
// The runner may call a task more than once; the figures come from its first call.
const measuredOnce = (fn: () => void) => {
  let done = false;
  return () => {
    if (done) return;
    done = true;
    fn();
  };
};

/** About `size` characters of a chaptered reply: long prose paragraphs with headings, lists, tables and code. */
function markdownReply(size: number): string {
  const prose = (n: number, k: number) =>
    `沈默推开窗，雨声压过了远处的钟声。他想起许知微临走前说的话，心里一阵发紧：那封信上的字迹和第${n}章里出现的旧信一模一样，` +
    `可写信的人早已离开旧城。巷口的灯忽明忽暗，他数着台阶往下走，第${k}级台阶上放着一把生锈的钥匙。他弯腰拾起，指尖沾了一层冰冷的水。` +
    `远处有人在喊他的名字，声音被雨切成一段一段，他没有回头。`;
  const parts: string[] = [];
  let length = 0;
  for (let n = 1; length < size; n += 1) {
    const section = [
      `## 第${n}章 雨夜来信`,
      prose(n, 1),
      prose(n, 2),
      `- 人物：沈默（主角，旧城档案馆的抄写员）、许知微（失踪的委托人）\n- 地点：旧城东巷、档案馆地下室、码头仓库\n- 冲突：约定与背叛，钥匙的来历\n- 伏笔：第${n}章的旧信与序章的钥匙`,
      `| 线索 | 出处 | 状态 | 备注 |\n| --- | --- | --- | --- |\n| 旧信 | 第${n}章 | 未解 | 字迹相同 |\n| 钥匙 | 序章 | 已用 | 生锈 |\n| 灯 | 东巷 | 未解 | 忽明忽暗 |\n| 名字 | 雨中 | 未解 | 无人应答 |`,
      prose(n, 3),
      '```text\n章节备注：\n\n保持第三人称限知视角，只写沈默看见和听见的东西。\n雨声贯穿全章，不要交代钥匙的来历。\n```',
      `> 她说：“等雨停了，我们就走。”可雨一直没有停，旧城的钟敲了十二下，巷子里只剩他一个人和一地碎掉的灯影。`,
    ].join('\n\n');
    parts.push(section);
    length += section.length + 2;
  }
  return parts.join('\n\n').slice(0, size);
}

function reasoningText(size: number): string {
  const lines: string[] = [];
  let length = 0;
  for (let n = 1; length < size; n += 1) {
    const line = n % 7 === 0 ? '' : `第${n}步：先确认人物动机，再看这一段的节奏是否与上一章衔接，必要时调整视角。`;
    lines.push(line);
    length += line.length + 1;
  }
  return lines.join('\n').slice(0, size);
}

const ms = (value: number) => `${value.toFixed(3)} ms`;

describe('streamed reply', () => {
  bench(
    '300,000 characters of Markdown in 3,000 reads (rows mode)',
    measuredOnce(() => {
      const reply = markdownReply(300_000);
      const READS = 3000;
      const step = reply.length / READS;
      const reasoning: MessageRow = { seq: 1, id: 'r1', kind: 'reasoning', status: 'complete', text: '构思\n', startedAt: 0, endedAt: 1 };
      const body = (text: string) => {
        const message: ChatMessage = {
          role: 'assistant',
          content: text,
          executionPhase: 'thinking',
          rows: [reasoning, { seq: 2, id: 't1', kind: 'text', status: 'streaming', text, startedAt: 0 }],
        };
        return createElement(
          MarkdownStreamThrottle.Provider,
          { value: 0 },
          createElement(AssistantMessageBody, { message, loading: true, stageFlow: null, onRetry: () => undefined }),
        );
      };
      const view = mount(body(''));
      const perRead: number[] = [];
      const blocksPerRead: number[] = [];
      for (let read = 1; read <= READS; read += 1) {
        const text = reply.slice(0, Math.round(read * step));
        const blocksBefore = streamedBlockStats.blocks;
        const started = performance.now();
        view.rerender(body(text));
        perRead.push(performance.now() - started);
        blocksPerRead.push(streamedBlockStats.blocks - blocksBefore);
      }
      view.unmount();
      // The median of 200 reads around each size, so a collection pause does not count as a read.
      const around = (index: number) => {
        const window = perRead.slice(Math.max(0, index - 100), index + 100).sort((a, b) => a - b);
        return window[window.length >> 1];
      };
      const at30 = around(READS / 10);
      const at300 = around(READS - 101);
      const maxBlocks = Math.max(...blocksPerRead);
      const meanBlocks = blocksPerRead.reduce((a, b) => a + b, 0) / READS;
      console.log(
        [
          '',
          `streamed reply: ${reply.length} characters in ${READS} reads`,
          `  time per read at 30 KB:  ${ms(at30)}`,
          `  time per read at 300 KB: ${ms(at300)} (${(at300 / at30).toFixed(2)}× the 30 KB figure; target ≤ 2×: ${at300 <= at30 * 2 ? 'met' : 'MISSED'})`,
          // A read's new text is parsed at least once, so a read that carries a short block whole parses 3 or more.
          `  blocks parsed per read: mean ${meanBlocks.toFixed(2)}, at most ${maxBlocks} (target ≤ 2: ${meanBlocks <= 2 ? 'met' : 'MISSED'} on average, ${maxBlocks <= 2 ? 'met' : 'MISSED'} at most)`,
        ].join('\n'),
      );
    }),
    once,
  );

  bench(
    '100,000 characters of reasoning in 1,000 pieces (live text view)',
    measuredOnce(() => {
      const text = reasoningText(100_000);
      const PIECES = 1000;
      const step = text.length / PIECES;
      const view = mount(createElement(RowThoughtText, { text: '', live: true }));
      const started = performance.now();
      for (let piece = 1; piece <= PIECES; piece += 1) {
        view.rerender(createElement(RowThoughtText, { text: completeLines(text.slice(0, Math.round(piece * step))), live: true }));
      }
      const total = performance.now() - started;
      const paragraphs = view.container.querySelectorAll('.quelt-thought-para').length;
      view.unmount();
      console.log(
        [
          '',
          `live reasoning: ${text.length} characters in ${PIECES} pieces, ${paragraphs} paragraphs`,
          `  total: ${ms(total)} (target ≤ 1,000 ms: ${total <= 1000 ? 'met' : 'MISSED'})`,
        ].join('\n'),
      );
    }),
    once,
  );
});
