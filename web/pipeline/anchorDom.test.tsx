import { render } from '@testing-library/react';
import { MarkdownView } from '../core/markdown';
import {
  type AnnotationAnchor,
  FlatTextCache,
  type FlatText,
  applyAnnotationHighlights,
  captureSelectionAnchor,
  clearAnnotationHighlights,
  flattenRenderedText,
  isAnnotatable,
  locateQuote,
  rangeForTextSpan,
} from './anchorDom';

function markdown(text: string) {
  const view = render(<MarkdownView>{text}</MarkdownView>);
  return { root: view.container, rerender: (next: string) => view.rerender(<MarkdownView>{next}</MarkdownView>) };
}

function html(source: string) {
  const root = document.createElement('div');
  root.innerHTML = source;
  document.body.append(root);
  return root;
}

function select(range: Range | null) {
  const selection = document.getSelection()!;
  selection.removeAllRanges();
  if (range) selection.addRange(range);
}

/** Selects the n-th occurrence of text in root's flattened text. */
function selectText(root: Element, text: string, n = 0) {
  const flat = flattenRenderedText(root);
  let at = -1;
  for (let i = 0; i <= n; i++) at = flat.text.indexOf(text, at + 1);
  if (at < 0) throw new Error(`no ${text}`);
  select(rangeForTextSpan(flat, at, at + text.length));
}

function boundary(startNode: Node, startOffset: number, endNode: Node, endOffset: number) {
  const range = document.createRange();
  range.setStart(startNode, startOffset);
  range.setEnd(endNode, endOffset);
  select(range);
}

const asAnnotation = (anchor: AnnotationAnchor) => ({
  quote: anchor.quote,
  context_before: anchor.contextBefore,
  context_after: anchor.contextAfter,
});

/** Where a located range starts in the flattened text, and the text it covers. */
function located(flat: FlatText, range: Range | null) {
  if (!range) return null;
  return { at: flat.map.startOf(range.startContainer as Text) + range.startOffset, text: range.toString() };
}

const nth = (text: string, part: string, n: number) => {
  let at = -1;
  for (let i = 0; i <= n; i++) at = text.indexOf(part, at + 1);
  return at;
};

afterEach(() => select(null));

describe('anchoring under edits', () => {
  // before, the quote selected and which occurrence, after, and where it is found: the occurrence in after, or none.
  it.each([
    ['a moved paragraph is found where it now stands', '甲段落在前。\n\n乙段落里有那句要标的话。\n\n丙段落收尾。', '那句要标的话', 0,
      '丙段落收尾。\n\n甲段落在前。\n\n乙段落里有那句要标的话。', 0],
    ['a quote found twice is found where its context matches', '雨夜里他推开门走了出去。\n\n天亮后他推开门走了出去，风停了。', '他推开门走了出去', 1,
      '序章。\n\n雨夜里他推开门走了出去。\n\n天亮后他推开门走了出去，风停了。', 1],
    ['also when context_before ends in a line feed', '他推开门走了出去。\n\n雨还在下。\n\n他推开门走了出去，风停了。', '他推开门走了出去', 1,
      '他推开门走了出去。\n\n雨还在下。\n\n他推开门走了出去，风停了。', 1],
    ['both contexts changed: the first occurrence', '雨夜里他推开门走了出去。\n\n天亮后他推开门走了出去，风停了。', '他推开门走了出去', 1,
      '完全改写：他推开门走了出去。\n\n另一句：他推开门走了出去！', 0],
    ['overlapping occurrences', '前文哈哈哈后文', '哈哈', 1, '前文哈哈哈后文', 1],
    ['a deleted quote: none', '甲段落。\n\n要删掉的这一句话。\n\n丙段落。', '要删掉的这一句', 0, '甲段落。\n\n丙段落。', -1],
    ['an altered quote: none', '甲段落。\n\n要改掉的这一句话。', '要改掉的这一句', 0, '甲段落。\n\n已改过的这一句话。', -1],
    ['a character outside the BMP at either end', '前文𠀋起风了😀后文', '𠀋起风了😀', 0, '新的开头。\n\n前文𠀋起风了😀后文', 0],
  ])('%s', (_, before, quote, occurrence, after, expected) => {
    const { root, rerender } = markdown(before);
    selectText(root, quote, occurrence);
    const anchor = captureSelectionAnchor(root)!;
    expect(anchor.quote).toBe(quote);
    rerender(after);
    const flat = flattenRenderedText(root);
    const found = located(flat, locateQuote(flat, asAnnotation(anchor)));
    if (expected < 0) expect(found).toBeNull();
    else expect(found).toEqual({ at: nth(flat.text, quote, expected), text: quote });
  });

  it.each([
    ['U+3000 indents need not be in the quote', '\u3000\u3000他推开门，雨很大。', '他推开门，雨很大', '他推开门，雨很大'],
    ['full-width punctuation must match', '他推开门，雨很大。', '他推开门,雨很大', null],
    ['two spaces match a line break', '第一行A\n第二行B', '第一行A  第二行B', '第一行A\n第二行B'],
    ['U+00A0 matches a space', '甲乙 丙丁', '甲乙\u00a0丙丁', '甲乙 丙丁'],
    ['no whitespace does not match a space', '甲乙 丙丁', '甲乙丙丁', null],
  ])('%s', (_, source, quote, text) => {
    const { root } = markdown(source);
    const flat = flattenRenderedText(root);
    expect(located(flat, locateQuote(flat, { quote, context_before: '', context_after: '' }))?.text ?? null).toBe(text);
  });
});

describe('flattening', () => {
  it.each([
    ['sibling blocks are joined by one line feed', '<p>甲</p><p>乙</p>', '甲\n乙'],
    ['whitespace text nodes between blocks add their own characters', '<p>甲</p>\n<p>乙</p>', '甲\n\n乙'],
    ['a list item holding a paragraph adds two line feeds', '<p>甲</p><ul><li><p>乙</p></li></ul>', '甲\n\n\n乙'],
    ['a block at the very start adds none', '<ul><li>甲</li></ul>', '甲'],
    ['BR and HR add one each', '<p>甲<br>乙</p><hr><p>丙</p>', '甲\n乙\n\n丙'],
    ['table cells are separated by line feeds', '<table><tr><td>甲</td><td>乙</td></tr></table>', '甲\n乙'],
    ['inline elements add nothing', '<p>甲<strong>乙</strong><em>丙</em></p>', '甲乙丙'],
  ])('%s', (_, source, text) => {
    expect(flattenRenderedText(html(source)).text).toBe(text);
  });

  it('maps every unit to its node, inserted line feeds to none', () => {
    const root = html('<p>甲乙</p><p>丙</p>');
    const flat = flattenRenderedText(root);
    expect(flat.map.at(1)).toEqual({ node: root.firstChild!.firstChild, offset: 1 });
    expect(flat.map.at(2)).toBeNull();
    expect(flat.map.at(3)?.node.data).toBe('丙');
    expect(rangeForTextSpan(flat, 1, 4)?.toString()).toBe('乙丙');
    expect(rangeForTextSpan(flat, 2, 3)).toBeNull();
  });
});

describe('capture', () => {
  const long = '开头'.repeat(30);
  it('takes 40 units of context on each side, fewer near the ends', () => {
    const root = html(`<p>${long}</p><p>中间选中的一句话。</p><p>短尾。</p>`);
    selectText(root, '中间选中的一句话');
    expect(captureSelectionAnchor(root)).toEqual({
      quote: '中间选中的一句话',
      contextBefore: long.slice(-39) + '\n',
      contextAfter: '。\n短尾。',
    });
    selectText(root, '开头开头');
    expect(captureSelectionAnchor(root)?.contextBefore).toBe('');
  });

  it.each([
    ['a selection reaching outside the root', (root: Element) => boundary(document.body, 0, root.firstChild!.firstChild!, 2)],
    ['a collapsed selection', (root: Element) => boundary(root.firstChild!.firstChild!, 1, root.firstChild!.firstChild!, 1)],
    ['a selection of whitespace only', (root: Element) => boundary(root.childNodes[1], 0, root.childNodes[1], 2)],
  ])('%s gives none', (_, selectIn) => {
    const root = html('<p>第一段文字</p>\u3000 <p>第二段文字</p>');
    selectIn(root);
    expect(captureSelectionAnchor(root)).toBeNull();
  });

  describe('element boundaries resolve to the nearest text on the selection side', () => {
    const page = () => html('<p>第一段的全部文字。</p>\n<p>第二段紧随其后。</p>\n<hr>\n<p>规则之后的一段。</p>');
    const parts = (root: Element) => ({ p: root.querySelectorAll('p'), hr: root.querySelector('hr')! });

    it('a triple-clicked paragraph (ending at the next paragraph, 0) is that paragraph alone', () => {
      const root = page();
      const { p } = parts(root);
      boundary(p[0].firstChild!, 0, p[1], 0);
      expect(captureSelectionAnchor(root)?.quote).toBe('第一段的全部文字。');
    });

    it('a triple-clicked last paragraph (ending at the element after the artifact, 0) is that paragraph alone', () => {
      const root = html('<p>前一段。</p>\n<p>最后一段的文字。</p>');
      const after = document.createElement('p');
      after.textContent = '产物之外';
      root.after(after);
      boundary(root.querySelectorAll('p')[1].firstChild!, 0, after, 0);
      expect(captureSelectionAnchor(root)?.quote).toBe('最后一段的文字。');
      boundary(root.querySelectorAll('p')[1].firstChild!, 0, after.firstChild!, 1);
      expect(captureSelectionAnchor(root)).toBeNull();
    });

    it('an end just after a horizontal rule ends before the rule', () => {
      const root = page();
      const { p, hr } = parts(root);
      const after = [...root.childNodes].indexOf(hr) + 1;
      boundary(p[1].firstChild!, 0, root, after);
      expect(captureSelectionAnchor(root)?.quote).toBe('第二段紧随其后。');
    });

    it('a start just after a block\'s last child starts at the next text', () => {
      const root = page();
      const { p } = parts(root);
      boundary(p[0], 1, p[1].firstChild!, 3);
      expect(captureSelectionAnchor(root)?.quote).toBe('第二段');
    });

    it('an element boundary whose child on that side holds text resolves into that child', () => {
      const root = page();
      const { p } = parts(root);
      boundary(p[0], 0, p[1], 1);
      expect(captureSelectionAnchor(root)?.quote).toBe('第一段的全部文字。\n\n第二段紧随其后。');
    });

    it('text-node boundaries are taken as they are', () => {
      const root = page();
      const { p } = parts(root);
      boundary(p[0].firstChild!, 3, p[1].firstChild!, 2);
      expect(captureSelectionAnchor(root)?.quote).toBe('的全部文字。\n\n第二');
    });

    it('a boundary with no text anywhere on its side finds none', () => {
      const root = html('<p>只有一段。</p><hr>');
      boundary(root, 1, root, 2);
      expect(captureSelectionAnchor(root)).toBeNull();
    });
  });
});

describe('painting', () => {
  class FakeHighlight {
    ranges: Range[];
    constructor(...ranges: Range[]) {
      this.ranges = ranges;
    }
  }
  let registry: Map<string, FakeHighlight> & { sets: number };
  beforeEach(() => {
    registry = Object.assign(new Map<string, FakeHighlight>(), { sets: 0 });
    const set = registry.set.bind(registry);
    registry.set = (name, value) => {
      registry.sets++;
      return set(name, value);
    };
    vi.stubGlobal('CSS', { highlights: registry });
    vi.stubGlobal('Highlight', FakeHighlight);
  });
  afterEach(() => {
    clearAnnotationHighlights();
    vi.unstubAllGlobals();
  });

  const note = (id: string, quote: string, status: string) => ({ id, quote, status, context_before: '', context_after: '' });
  const source = '<p>甲段里的第一句。</p><p>乙段里的第二句。</p><p>丙段里的第三句。</p>';
  const counts = () => Object.fromEntries([...registry].map(([name, h]) => [name, h.ranges.length]));

  it('registers one highlight per status with its found ranges, and drops an emptied status', () => {
    const root = html(source);
    applyAnnotationHighlights(root, [
      note('a', '甲段里的', 'pending'),
      note('b', '乙段里的', 'pending'),
      note('c', '丙段里的', 'resolved'),
      note('d', '早已不在', 'pending'),
      note('e', '第一句', 'archived'),
    ]);
    expect(counts()).toEqual({ 'ann-pending': 2, 'ann-resolved': 1 });
    expect(registry.get('ann-resolved')!.ranges[0].toString()).toBe('丙段里的');
    applyAnnotationHighlights(root, [note('a', '甲段里的', 'invalid')]);
    expect(counts()).toEqual({ 'ann-invalid': 1 });
  });

  it('an unchanged reload does not repaint; a change of status or text does', () => {
    const root = html(source);
    const cache = new FlatTextCache(root);
    const list = () => [note('a', '甲段里的', 'pending'), note('b', '乙段里的', 'resolved')];
    expect(applyAnnotationHighlights(root, list(), cache.get())).toBe(true);
    const sets = registry.sets;
    expect(applyAnnotationHighlights(root, list(), cache.get())).toBe(false);
    expect(registry.sets).toBe(sets);
    expect(applyAnnotationHighlights(root, [note('a', '甲段里的', 'resolved'), note('b', '乙段里的', 'resolved')], cache.get())).toBe(true);
    root.querySelector('p')!.firstChild!.textContent = '甲段里的新句子。';
    expect(applyAnnotationHighlights(root, [note('a', '甲段里的', 'resolved'), note('b', '乙段里的', 'resolved')], cache.get())).toBe(true);
    expect(registry.get('ann-resolved')!.ranges[0].startContainer.textContent).toBe('甲段里的新句子。');
    cache.dispose();
  });

  it('without a highlight registry nothing is painted and nothing fails', () => {
    vi.stubGlobal('CSS', undefined);
    const root = html(source);
    expect(applyAnnotationHighlights(root, [note('a', '甲段里的', 'pending')])).toBe(false);
    expect(() => clearAnnotationHighlights()).not.toThrow();
  });

  it('clearing removes the three names', () => {
    applyAnnotationHighlights(html(source), [note('a', '甲段里的', 'pending'), note('c', '丙段里的', 'invalid')]);
    clearAnnotationHighlights();
    expect(registry.size).toBe(0);
  });
});

it.each([
  ['总纲.md', true],
  ['文风.md', true],
  ['卷纲/第1卷.md', true],
  ['章纲/第3章.md', true],
  ['正文/序章.md', true],
  ['主题.md', false],
  ['人物/主角.md', false],
  ['其他.md', false],
])('isAnnotatable(%s) is %s', (rel, yes) => {
  expect(isAnnotatable(rel)).toBe(yes);
});
