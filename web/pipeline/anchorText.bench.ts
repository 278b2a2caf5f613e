// Run with `npm run bench`: re-anchoring 1,000 annotations on the generated 200,000-character chapter. The
// flattened text is made once, untimed, by rendering the chapter into the document. Timed: collapsing the text,
// indexing it and locating every annotation (target: median ≤ 50 ms); then, with the text prepared, locating
// alone (what a reload of the list costs); and, for comparison, the literal search without the index.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { bench, describe } from 'vitest';
import { longChapter } from '../../tests/fixtures/long-chapter.mjs';
import { MarkdownView } from '../core/markdown';
import { flattenRenderedText } from './anchorDom';
import { type SearchText, collapseWhitespace, locateSpan, plainPositions, prepareSearch } from './anchorText';
import { timedBench } from './testing/timedBench';

const chapter = longChapter();
const root = document.createElement('div');
root.innerHTML = renderToStaticMarkup(createElement(MarkdownView, null, chapter.markdown));
const flat = flattenRenderedText(root).text;
const annotations = chapter.annotations;

/** Every annotation found where the generator says, or not at all for a removed quote. */
function check(search: SearchText) {
  annotations.forEach((annotation, i) => {
    const span = locateSpan(search, annotation);
    const expected = chapter.expected[i];
    if (expected === 'gone') {
      if (span) throw new Error(`${annotation.id}: a removed quote was found`);
      return;
    }
    if (!span) throw new Error(`${annotation.id}: not found`);
    const q = collapseWhitespace(annotation.quote).text;
    const positions = plainPositions(search.collapsed.text, q).map((p) => search.collapsed.map[p]);
    if (positions.indexOf(span.from) !== expected) throw new Error(`${annotation.id}: occurrence ${positions.indexOf(span.from)}, not ${expected}`);
  });
}
check(prepareSearch(flat, true));
check(prepareSearch(flat, false));

const TARGET_MS = 50;

const measured = (name: string, target: number | null, fn: () => void) =>
  timedBench(name, 3000, fn, (median, runs) => {
    const verdict = target === null ? '' : `; target ≤ ${target} ms: ${median <= target ? 'met' : 'MISSED'}`;
    console.log(`median ${name}: ${median.toFixed(2)} ms (${runs} runs, ${flat.length} units, ${annotations.length} annotations)${verdict}`);
  });

const prepared = prepareSearch(flat, true);
const locateAll = (search: SearchText) => {
  for (const annotation of annotations) locateSpan(search, annotation);
};

describe('re-anchoring 1,000 annotations on a 200,000-character chapter', () => {
  bench(...measured('collapse, index and locate all', TARGET_MS, () => locateAll(prepareSearch(flat, true))));
  bench(...measured('locate all, text unchanged (only the list changed)', null, () => locateAll(prepared)));
  bench(...measured('collapse and locate all by the literal search (no index)', null, () => locateAll(prepareSearch(flat, false))));
  bench(...measured('collapse and index alone', null, () => void prepareSearch(flat, true)));
});
