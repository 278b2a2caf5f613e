// Anchoring in the rendered document: which artifacts take annotations, flattening a rendered artifact to text,
// turning the selection into an anchor, finding an annotation's passage again as a range, and painting the found
// passages with the page's highlight registry, one highlight per status.
import { type AnchorFields, type SearchText, isBlank, locateSpan, prepareSearch } from './anchorText';

export const MIN_SELECTION_CHARS = 6;
export const CONTEXT_CHARS = 40;

export const BLOCK_TAGS: ReadonlySet<string> = new Set(
  'P DIV SECTION ARTICLE UL OL LI DL DT DD H1 H2 H3 H4 H5 H6 BLOCKQUOTE PRE TABLE THEAD TBODY TFOOT TR TD TH FIGURE FIGCAPTION HR BR'.split(' '),
);

export const annotationHighlightNames = ['ann-pending', 'ann-resolved', 'ann-invalid'] as const;

export function isAnnotatable(rel: string): boolean {
  return rel === '总纲.md' || rel === '文风.md' || /^(卷纲|章纲|正文)\//.test(rel);
}

export interface FlatPoint {
  node: Text;
  offset: number;
}

/**
 * Where each code unit of a flattened text comes from, held per text node: the nodes in document order and the
 * offset in the text at which each one's units begin. A unit that lies in no node is a line feed the flattening
 * inserted.
 */
export class FlatMap {
  private index: Map<Text, number> | null = null;

  constructor(
    readonly nodes: Text[],
    readonly starts: Int32Array,
    readonly length: number,
  ) {}

  /** The text node and offset of the unit at i, or null for an inserted line feed (or i out of range). */
  at(i: number): FlatPoint | null {
    if (i < 0 || i >= this.length) return null;
    let lo = 0;
    let hi = this.nodes.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.starts[mid] <= i) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    // Nodes do not overlap, so only the last one starting at or before i can hold it.
    if (found < 0 || i >= this.starts[found] + this.nodes[found].data.length) return null;
    return { node: this.nodes[found], offset: i - this.starts[found] };
  }

  /** The offset in the text at which a mapped node's units begin, or -1. */
  startOf(node: Text): number {
    if (!this.index) {
      this.index = new Map();
      this.nodes.forEach((n, i) => this.index!.set(n, i));
    }
    const i = this.index.get(node);
    return i === undefined ? -1 : this.starts[i];
  }
}

export interface FlatText {
  text: string;
  map: FlatMap;
  rangeStart: number | null;
  rangeEnd: number | null;
}

export interface AnnotationAnchor {
  quote: string;
  contextBefore: string;
  contextAfter: string;
}

const isText = (node: Node): node is Text => node.nodeType === Node.TEXT_NODE;
const isElement = (node: Node): node is Element => node.nodeType === Node.ELEMENT_NODE;

function firstTextIn(node: Node, nonEmpty: boolean): Text | null {
  if (isText(node)) return !nonEmpty || !isBlank(node.data) ? node : null;
  for (let child = node.firstChild; child; child = child.nextSibling) {
    const found = firstTextIn(child, nonEmpty);
    if (found) return found;
  }
  return null;
}

function lastTextIn(node: Node, nonEmpty: boolean): Text | null {
  if (isText(node)) return !nonEmpty || !isBlank(node.data) ? node : null;
  for (let child = node.lastChild; child; child = child.previousSibling) {
    const found = lastTextIn(child, nonEmpty);
    if (found) return found;
  }
  return null;
}

/** The first text after `from` (which holds none) in document order, not leaving `root`. */
function textAfter(from: Node | null, parent: Node, root: Node | null): Text | null {
  let node: Node | null = from;
  let container: Node | null = parent;
  while (container) {
    for (let sibling = node ? node.nextSibling : container.firstChild; sibling; sibling = sibling.nextSibling) {
      const found = firstTextIn(sibling, true);
      if (found) return found;
    }
    if (container === root) return null;
    node = container;
    container = container.parentNode;
  }
  return null;
}

/** The last text before `from` (which holds none) in document order, not leaving `root`. */
function textBefore(from: Node | null, parent: Node, root: Node | null): Text | null {
  let node: Node | null = from;
  let container: Node | null = parent;
  while (container) {
    for (let sibling = node ? node.previousSibling : container.lastChild; sibling; sibling = sibling.previousSibling) {
      const found = lastTextIn(sibling, true);
      if (found) return found;
    }
    if (container === root) return null;
    node = container;
    container = container.parentNode;
  }
  return null;
}

/**
 * A selection boundary as a position in a text node. A text node's boundary is itself; an element's resolves
 * into its child on the selection's side (index offset for a start, offset − 1 for an end) when that child holds
 * text. Otherwise it resolves to the nearest text on the selection's side: a start to the start of the first
 * text after it, an end to the end of the last text before it. So a triple-clicked paragraph (ending at the next
 * paragraph, 0) ends with its own text, and an end after a horizontal rule ends before the rule. Text between
 * blocks that is only whitespace is passed over there, so that such a quote neither starts nor ends with it.
 */
export function resolveTextBoundary(
  node: Node,
  offset: number,
  side: 'start' | 'end',
  root: Node | null = null,
): FlatPoint | null {
  if (isText(node)) return { node, offset };
  const children = node.childNodes;
  if (side === 'start') {
    const child = children[offset] ?? null;
    const text = child ? firstTextIn(child, false) : null;
    if (text) return { node: text, offset: 0 };
    const after = child ? textAfter(child, node, root) : textAfterEnd(node, root);
    return after ? { node: after, offset: 0 } : null;
  }
  const child = offset > 0 ? (children[offset - 1] ?? null) : null;
  const text = child ? lastTextIn(child, false) : null;
  if (text) return { node: text, offset: text.data.length };
  const before = child ? textBefore(child, node, root) : textBeforeStart(node, offset, root);
  return before ? { node: before, offset: before.data.length } : null;
}

/** The first text after the end of node's children (a start past its last child). */
function textAfterEnd(node: Node, root: Node | null): Text | null {
  if (node === root || !node.parentNode) return null;
  return textAfter(node, node.parentNode, root);
}

/** The last text before the boundary (node, offset) when node has no child before offset. */
function textBeforeStart(node: Node, offset: number, root: Node | null): Text | null {
  if (offset > 0) return null;
  if (node === root || !node.parentNode) return null;
  return textBefore(node, node.parentNode, root);
}

/** The rendered text under root (root itself adds nothing), with where each unit comes from. */
export function flattenRenderedText(root: Element, range?: Range | null): FlatText {
  const start = range ? resolveTextBoundary(range.startContainer, range.startOffset, 'start', root) : null;
  const end = range ? resolveTextBoundary(range.endContainer, range.endOffset, 'end', root) : null;
  const pieces: string[] = [];
  const nodes: Text[] = [];
  const starts: number[] = [];
  let length = 0;
  let rangeStart: number | null = null;
  let rangeEnd: number | null = null;

  const walk = (parent: Node) => {
    for (let node = parent.firstChild; node; node = node.nextSibling) {
      if (isText(node)) {
        const data = node.data;
        if (start && start.node === node && rangeStart === null) rangeStart = length + Math.min(Math.max(0, start.offset), data.length);
        if (end && end.node === node && rangeEnd === null) rangeEnd = length + Math.min(Math.max(0, end.offset), data.length);
        nodes.push(node);
        starts.push(length);
        pieces.push(data);
        length += data.length;
      } else if (isElement(node)) {
        if (BLOCK_TAGS.has(node.tagName.toUpperCase()) && length > 0) {
          pieces.push('\n');
          length += 1;
        }
        walk(node);
      }
    }
  };
  walk(root);
  if (rangeStart !== null && rangeEnd === null) rangeEnd = length;
  return { text: pieces.join(''), map: new FlatMap(nodes, Int32Array.from(starts), length), rangeStart, rangeEnd };
}

/**
 * The range when root contains it. A boundary outside root still counts when it selects no text outside: a
 * triple-click on the last paragraph ends at (the next element after the artifact, 0), whose nearest text on the
 * selection's side is the paragraph's own. Any other range reaching outside gives null.
 */
function withinRoot(root: Element, range: Range): Range | null {
  if (root.contains(range.commonAncestorContainer)) return range;
  const inside = (point: FlatPoint | null) => (point && root.contains(point.node) ? point : null);
  const start = root.contains(range.startContainer)
    ? { node: range.startContainer, offset: range.startOffset }
    : inside(resolveTextBoundary(range.startContainer, range.startOffset, 'start'));
  const end = root.contains(range.endContainer)
    ? { node: range.endContainer, offset: range.endOffset }
    : inside(resolveTextBoundary(range.endContainer, range.endOffset, 'end'));
  if (!start || !end) return null;
  const clamped = root.ownerDocument.createRange();
  clamped.setStart(start.node, start.offset);
  clamped.setEnd(end.node, end.offset);
  return clamped.collapsed ? null : clamped;
}

/** The page's selection inside root as an anchor, or null. */
export function captureSelectionAnchor(root: Element, contextChars = CONTEXT_CHARS): AnnotationAnchor | null {
  const selection = root.ownerDocument.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const range = withinRoot(root, selection.getRangeAt(0));
  if (!range) return null;
  const flat = flattenRenderedText(root, range);
  const { rangeStart, rangeEnd, text } = flat;
  if (rangeStart === null || rangeEnd === null || rangeEnd <= rangeStart) return null;
  const quote = text.slice(rangeStart, rangeEnd);
  if (isBlank(quote)) return null;
  return {
    quote,
    contextBefore: text.slice(Math.max(0, rangeStart - contextChars), rangeStart),
    contextAfter: text.slice(rangeEnd, rangeEnd + contextChars),
  };
}

export function rangeForTextSpan(flat: FlatText, from: number, to: number): Range | null {
  if (to <= from) return null;
  let a = Math.max(0, from);
  let b = Math.min(flat.map.length, to);
  while (a < b && !flat.map.at(a)) a++;
  while (b > a && !flat.map.at(b - 1)) b--;
  if (a >= b) return null;
  const first = flat.map.at(a)!;
  const last = flat.map.at(b - 1)!;
  const range = first.node.ownerDocument.createRange();
  range.setStart(first.node, first.offset);
  range.setEnd(last.node, last.offset + 1);
  return range;
}

// One search per flattened text, shared by the paint and the click lookups that use it.
const searches = new WeakMap<FlatText, SearchText>();
export function searchOf(flat: FlatText): SearchText {
  let search = searches.get(flat);
  if (!search) {
    const startedAt = performance.now();
    search = prepareSearch(flat.text);
    timeStep('ann-prepare', startedAt);
    searches.set(flat, search);
  }
  return search;
}

export function locateQuote(flat: FlatText, annotation: AnchorFields): Range | null {
  const span = locateSpan(searchOf(flat), annotation);
  return span ? rangeForTextSpan(flat, span.from, span.to) : null;
}

interface Registry {
  set(name: string, highlight: unknown): unknown;
  delete(name: string): unknown;
}
type HighlightConstructor = new (...ranges: Range[]) => unknown;

function highlightApi(): { registry: Registry; Highlight: HighlightConstructor } | null {
  const registry = (globalThis as { CSS?: { highlights?: Registry } }).CSS?.highlights;
  const Highlight = (globalThis as { Highlight?: HighlightConstructor }).Highlight;
  return registry && typeof Highlight === 'function' ? { registry, Highlight } : null;
}

/**
 * A step as a User Timing measure from startedAt until now: a paint's "ann-flatten", "ann-locate", "ann-ranges"
 * and "ann-register", a click's "ann-lookup". The paint benchmark reads them.
 */
export function timeStep(name: string, startedAt: number) {
  try {
    // Only the latest of each name stays in the page's buffer; the benchmark observes them as they come.
    performance.clearMeasures(name);
    performance.measure(name, { start: startedAt, end: performance.now() });
  } catch {
    // Timing is a help for the benchmark only.
  }
}

export interface PaintableAnnotation extends AnchorFields {
  id: string;
  status: string;
}

const PAINTED_STATUSES = ['pending', 'resolved', 'invalid'];

// What the registry holds now: painted from this root's flattened text with annotations of this key.
// Outlives the account: the page's painting, redone for whatever is drawn.
let painted: { root: Element; flat: FlatText; key: string } | null = null;

const paintKey = (annotations: PaintableAnnotation[]) =>
  annotations
    .map((a) => [a.id, a.status, a.quote, a.context_before ?? '', a.context_after ?? ''].join('\u0001'))
    .join('\u0002');

/**
 * Paints the annotations found under root, one highlight per status; a status with none loses its name. Nothing
 * happens without the page's highlight registry, or when the registry already holds this very paint (the same
 * flattened text and the same ids, statuses and anchors). Answers whether it painted.
 */
export function applyAnnotationHighlights(
  root: Element,
  annotations: PaintableAnnotation[],
  flat?: FlatText,
): boolean {
  const api = highlightApi();
  if (!api) return false;
  let startedAt = performance.now();
  const text = flat ?? flattenRenderedText(root);
  if (!flat) timeStep('ann-flatten', startedAt);
  const key = paintKey(annotations);
  if (painted && painted.root === root && painted.flat === text && painted.key === key) return false;

  startedAt = performance.now();
  // With nothing to locate the text is not even made ready for searching.
  const search = annotations.some((a) => PAINTED_STATUSES.includes(a.status)) ? searchOf(text) : null;
  const spans = annotations.map((a) => (search && PAINTED_STATUSES.includes(a.status) ? locateSpan(search, a) : null));
  timeStep('ann-locate', startedAt);

  startedAt = performance.now();
  const lists = new Map<string, Range[]>(PAINTED_STATUSES.map((s) => [s, []]));
  spans.forEach((span, i) => {
    const range = span && rangeForTextSpan(text, span.from, span.to);
    if (range) lists.get(annotations[i].status)!.push(range);
  });
  timeStep('ann-ranges', startedAt);

  startedAt = performance.now();
  PAINTED_STATUSES.forEach((status, i) => {
    const ranges = lists.get(status)!;
    if (ranges.length > 0) api.registry.set(annotationHighlightNames[i], new api.Highlight(...ranges));
    else api.registry.delete(annotationHighlightNames[i]);
  });
  timeStep('ann-register', startedAt);
  painted = { root, flat: text, key };
  return true;
}

/** Removes the three highlights; with a root, only when that root painted them last. */
export function clearAnnotationHighlights(onlyFor?: Element): void {
  if (onlyFor && painted?.root !== onlyFor) return;
  painted = null;
  const api = highlightApi();
  if (!api) return;
  for (const name of annotationHighlightNames) api.registry.delete(name);
}

/**
 * The flattened text of one rendered content, made when first asked for and kept until the content changes
 * (any change under root, seen by a mutation observer; pending records are read at each ask, so a change made in
 * the same task is never missed).
 */
export class FlatTextCache {
  private flat: FlatText | null = null;
  private readonly observer: MutationObserver | null;

  constructor(private readonly root: Element) {
    this.observer =
      typeof MutationObserver === 'function' ? new MutationObserver(() => (this.flat = null)) : null;
    this.observer?.observe(root, { childList: true, characterData: true, subtree: true });
  }

  get(): FlatText {
    if (!this.observer) return flattenRenderedText(this.root);
    if (this.observer.takeRecords().length > 0) this.flat = null;
    if (!this.flat) {
      const startedAt = performance.now();
      this.flat = flattenRenderedText(this.root);
      timeStep('ann-flatten', startedAt);
    }
    return this.flat;
  }

  dispose() {
    this.observer?.disconnect();
    this.flat = null;
  }
}
