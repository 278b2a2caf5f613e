// Run with `npm run bench`: medians of the tree grouping and the path rules over generated books, beside their
// targets. At 2,000 files: groupArtifacts ≤ 5 ms, chapterGaps ≤ 2 ms, one deleteRedoEligibility ≤ 1 ms; at
// 20,000 files each within 12× of its 2,000-file figure.
import { bench, describe } from 'vitest';
import type { OutlineFile } from '../core/types';
import { chapterGaps, deleteRedoEligibility } from './artifactPaths';
import { groupArtifacts } from './Sidebar';
import { timedBench } from './testing/timedBench';

const names = ['沈默', '许知微', '陆衡', '周行', '林晚', '顾川', '白露', '程远', '苏河', '江离'];

/** A book of `scale` × (1,000 chapter outlines, 1,000 texts, 40 character cards, 20 volumes), shuffled. */
function book(scale: number): OutlineFile[] {
  const files: OutlineFile[] = [{ rel: '主题.md', markdown: '' }, { rel: '总纲.md', markdown: '' }];
  const chapters = 1000 * scale;
  const volumes = 20 * scale;
  for (let v = 1; v <= volumes; v++) {
    const first = (v - 1) * (chapters / volumes) + 1;
    files.push({ rel: `卷纲/第${v}卷.md`, markdown: `# 第${v}卷\n\n本卷章号范围：第 ${first}—${first + chapters / volumes - 1} 章\n` });
  }
  for (let c = 1; c <= chapters; c++) files.push({ rel: `章纲/第${c}章.md`, markdown: '' });
  // As many texts, every tenth number left out, so the gaps have something to find.
  for (let c = 1, made = 0; made < chapters; c++) {
    if (c % 10 === 0) continue;
    files.push({ rel: `正文/第${c}章 ${names[c % names.length]}.md`, markdown: '' });
    made++;
  }
  files.push({ rel: '人物/主角.md', markdown: '' });
  for (let i = 1; i < 40 * scale; i++) files.push({ rel: `人物/${names[i % names.length]}${i}.md`, markdown: '' });
  // A fixed shuffle: the service lists files in no particular order.
  let seed = 7;
  for (let i = files.length - 1; i > 0; i--) {
    seed = (seed * 16807) % 2147483647;
    const j = seed % (i + 1);
    [files[i], files[j]] = [files[j], files[i]];
  }
  // Through JSON, as the list arrives from the service: records and texts laid out in list order.
  return JSON.parse(JSON.stringify(files)) as OutlineFile[];
}

const medians = new Map<string, number>();
const targets: Record<string, number> = { groupArtifacts: 5, chapterGaps: 2, deleteRedoEligibility: 1 };

/** Prints each task's median against its target, and the larger list's against the 2,000-file figure. */
const measured = (name: string, size: number, listed: number, fn: () => void) =>
  timedBench(name, 1500, fn, (median, runs) => {
    medians.set(`${name}@${size}`, median);
    const base = medians.get(`${name}@2000`) ?? median;
    const verdict =
      size === 2000
        ? `target ≤ ${targets[name]} ms: ${median <= targets[name] ? 'met' : 'MISSED'}`
        : `${(median / base).toFixed(1)}× the 2,000-file figure (target ≤ 12×): ${median <= base * 12 ? 'met' : 'MISSED'}`;
    const perFile = ((median * 1e6) / listed).toFixed(1);
    console.log(`median ${name} over ${size} files: ${median.toFixed(3)} ms, ${perFile} ns per file (${runs} runs); ${verdict}`);
  });

for (const scale of [1, 10]) {
  const files = book(scale);
  const size = scale * 2000;
  const lastVolume = `卷纲/第${20 * scale}卷.md`;
  describe(`${size} files (${files.length} in the list)`, () => {
    bench(...measured('groupArtifacts', size, files.length, () => void groupArtifacts(files)));
    bench(...measured('chapterGaps', size, files.length, () => void chapterGaps(files)));
    bench(...measured('deleteRedoEligibility', size, files.length, () => void deleteRedoEligibility(lastVolume, files)));
  });
}
