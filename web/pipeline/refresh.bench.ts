// Run with `npm run bench`: one content refresh of a book whose outline holds 300 files, 3 MB in all, over the
// Vitest stand-in of the host, with the work rail mounted (expanded). Prints the median time per refresh and the
// rail's renders per refresh, beside the targets: ≤ 100 ms per refresh, 0 renders when nothing changed.
import { createElement, Profiler } from 'react';
// The profiling build counts commits through Profiler also under NODE_ENV=production; it ships no types.
// @ts-expect-error -- the same functions as react-dom/client and react-dom
import { createRoot, flushSync } from 'react-dom/profiling';
import { bench, describe } from 'vitest';
import { installFakeHost, json } from '../core/testing/serviceHost';
import type { OutlineAnswer } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { contentSetters, refreshWorkspaceContent } from './contentRefresh';
import { useContentStore } from './useContentStore';
import { useWorkRailStore } from './useWorkRailStore';
import { WorkRail } from './WorkRail';

const FILES = 300;
const FILE_BYTES = 10_000;

function outline(edit = 0): OutlineAnswer {
  const line = '雾港的灯一盏接一盏亮起来，他把那封信又读了一遍。\n';
  const body = line.repeat(Math.ceil(FILE_BYTES / new TextEncoder().encode(line).length));
  const files = [];
  for (let i = 1; i <= FILES; i++) {
    const rel = i === 1 ? '主题.md' : i === 2 ? '总纲.md' : i <= 20 ? `卷纲/第${i - 2}卷.md` : `章纲/第${i - 20}章.md`;
    files.push({ rel, markdown: i === FILES ? `${body}${edit}` : body });
  }
  return { kind: 'five', pipeline: { kind: 'five', phase: 'chapter', next_unit: '第281章章纲', awaiting: {}, ready: { ready: false, next: 'text' } }, files };
}

const host = installFakeHost();
for (const [member, answer] of Object.entries({
  storyline: { index_markdown: '', entries: [], panorama: [], rhythm: null, format: 'v2' },
  characters: { characters: [] },
  objects: { objects: [] },
  worldview: { markdown: '' },
})) {
  host.route('GET', `/api/workspaces/w1/${member}`, json(200, answer));
}
let edits = 0;
let changing = false;
// The same outline as a service would send it: a new text on every call.
const unchanged = JSON.stringify(outline());
host.route('GET', '/api/workspaces/w1/outline', () => ({ status: 200, body: changing ? JSON.stringify(outline(++edits)) : unchanged }));
const megabytes = (text: string) => (new TextEncoder().encode(text).length / 1e6).toFixed(2);
console.log(`outline: ${FILES} files, ${megabytes(outline().files.map((f) => f.markdown).join(''))} MB of text`);

useWorkspaceStore.setState({ activeWorkspaceId: 'w1' });
useWorkRailStore.setState({ floatMode: 'expanded' });
let renders = 0;
const container = document.createElement('div');
document.body.append(container);
const root = createRoot(container);
flushSync(() => root.render(createElement(Profiler, { id: 'rail', onRender: () => void (renders += 1) }, createElement(WorkRail))));

function measured(name: string, change: boolean) {
  let samples: number[] = [];
  let rendersAtStart = 0;
  const options = {
    time: 3000,
    warmupTime: 500,
    setup: () => {
      samples = [];
      changing = change;
    },
    teardown: (_task: unknown, mode?: 'warmup' | 'run') => {
      if (mode !== 'run') return;
      samples.sort((a, b) => a - b);
      const median = samples[Math.floor(samples.length / 2)];
      const perRefresh = (renders - rendersAtStart) / samples.length;
      const timeVerdict = median <= 100 ? 'met' : 'MISSED';
      const drawn = renders - rendersAtStart;
      const renderVerdict = change ? 'for comparison' : drawn === 0 ? 'target 0: met' : `target 0: MISSED, ${drawn} in all`;
      console.log(
        `${name}: median ${median.toFixed(1)} ms per refresh (target ≤ 100 ms: ${timeVerdict}), ` +
          `${perRefresh.toFixed(2)} rail renders per refresh (${renderVerdict}; ${samples.length} refreshes)`,
      );
    },
  };
  const timed = async () => {
    if (samples.length === 0) rendersAtStart = renders;
    const started = performance.now();
    const found = await refreshWorkspaceContent('w1', contentSetters);
    if (!found) throw new Error('the refresh found nothing');
    samples.push(performance.now() - started);
    // Each refresh's drawing happens before the next one starts, as between two polls.
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return [name, timed, options] as const;
}

describe(`content refresh of ${FILES} files with the work rail mounted`, () => {
  bench(...measured('unchanged outline', false));
  bench(...measured('one file changed each time', true));
});

// The store holds the book before the first measured refresh.
useContentStore.getState().setOutline(outline(), 'w1');
