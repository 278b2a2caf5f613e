// Anchoring on plain text, without a document: the whitespace set, collapsing, and locating an annotation's quote
// (with its context) in a flattened text as a span of it. Runs in Node as well as in the page.

import { cutUnits } from '../core/textCut';

/** Space, tab, LF, VT, FF, CR, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF. */
const WHITESPACE = new Uint8Array(0x10000);
for (const code of [0x20, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff]) {
  WHITESPACE[code] = 1;
}
for (let code = 0x2000; code <= 0x200a; code++) WHITESPACE[code] = 1;

export const isWhitespaceCode = (code: number) => WHITESPACE[code] === 1;

export function isBlank(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (!WHITESPACE[text.charCodeAt(i)]) return false;
  return true;
}

/** The text without any whitespace. */
export function withoutWhitespace(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) if (!WHITESPACE[text.charCodeAt(i)]) out += text[i];
  return out;
}

export interface Collapsed {
  /** Leading and trailing whitespace dropped, every inner run one space. */
  text: string;
  /** For each code unit of text, its index in the input (a space: the run's first unit). */
  map: Int32Array;
}

const RUN = /[ \t\n\v\f\r\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/g;

/**
 * Collapses by whole runs: the text is joined from slices and the map filled in one loop, which keeps the page's
 * engine quick on a chapter of 200,000 units.
 */
export function collapseWhitespace(input: string): Collapsed {
  const map = new Int32Array(input.length);
  const pieces: string[] = [];
  let length = 0;
  let segment = 0;
  let run = -1;
  const runs = new RegExp(RUN.source, 'g');
  for (;;) {
    const match = runs.exec(input);
    const end = match ? match.index : input.length;
    if (end > segment) {
      // Between two non-whitespace stretches a run is one space, mapped to the run's first unit.
      if (length > 0) {
        pieces.push(' ');
        map[length++] = run;
      }
      pieces.push(input.slice(segment, end));
      for (let i = segment; i < end; i++) map[length++] = i;
    }
    if (!match) break;
    run = match.index;
    segment = match.index + match[0].length;
  }
  return { text: pieces.join(''), map: map.slice(0, length) };
}

/** The text of collapseWhitespace alone, without the map. */
export function collapseText(input: string): string {
  const spaced = input.replace(RUN, ' ');
  const from = spaced.startsWith(' ') ? 1 : 0;
  const to = spaced.length > from && spaced.endsWith(' ') ? spaced.length - 1 : spaced.length;
  return from === 0 && to === spaced.length ? spaced : spaced.slice(from, to);
}

/** Every position of needle in text, ascending, overlapping ones included. */
export function plainPositions(text: string, needle: string): number[] {
  const out: number[] = [];
  if (!needle) return out;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) out.push(at);
  return out;
}

const GRAM = 4;

function gramHash(text: string, at: number, bits: number): number {
  const h =
    Math.imul(text.charCodeAt(at), 0x9e3779b1) ^
    Math.imul(text.charCodeAt(at + 1), 0x85ebca77) ^
    Math.imul(text.charCodeAt(at + 2), 0xc2b2ae3d) ^
    Math.imul(text.charCodeAt(at + 3), 0x27d4eb2f);
  return (h ^ (h >>> 15)) >>> (32 - bits);
}

/**
 * The positions of every 4-unit gram of a text, bucketed by the gram's hash (ascending within a bucket). A search
 * walks the rarest bucket among its needle's grams and confirms each candidate, so it finds exactly what the plain
 * search finds, overlaps included.
 */
export class GramIndex {
  private readonly starts: Int32Array;
  private readonly positions: Int32Array;
  private readonly bits: number;

  constructor(readonly text: string) {
    const count = Math.max(0, text.length - GRAM + 1);
    // About two buckets per gram.
    const bits = Math.max(6, Math.min(18, Math.ceil(Math.log2(count + 1)) + 1));
    const hashes = new Int32Array(count);
    const starts = new Int32Array((1 << bits) + 1);
    for (let i = 0; i < count; i++) {
      const h = gramHash(text, i, bits);
      hashes[i] = h;
      starts[h + 1]++;
    }
    for (let b = 1; b < starts.length; b++) starts[b] += starts[b - 1];
    const fill = starts.slice(0, -1);
    const positions = new Int32Array(count);
    for (let i = 0; i < count; i++) positions[fill[hashes[i]]++] = i;
    this.starts = starts;
    this.positions = positions;
    this.bits = bits;
  }

  /** Every position of needle, ascending, overlapping ones included; at most `limit` of them. */
  positionsOf(needle: string, limit = Infinity): number[] {
    if (needle.length < GRAM) return limit === 1 ? firstOnly(this.text, needle) : plainPositions(this.text, needle);
    let bestOffset = 0;
    let bestSize = Infinity;
    for (let k = 0; k + GRAM <= needle.length && bestSize > 0; k++) {
      const h = gramHash(needle, k, this.bits);
      const size = this.starts[h + 1] - this.starts[h];
      if (size < bestSize) {
        bestSize = size;
        bestOffset = k;
      }
    }
    const out: number[] = [];
    const h = gramHash(needle, bestOffset, this.bits);
    const end = this.starts[h + 1];
    for (let b = this.starts[h]; b < end && out.length < limit; b++) {
      const at = this.positions[b] - bestOffset;
      if (at >= 0 && this.text.startsWith(needle, at)) out.push(at);
    }
    return out;
  }

  indexOf(needle: string): number {
    return this.positionsOf(needle, 1)[0] ?? -1;
  }
}

function firstOnly(text: string, needle: string): number[] {
  const at = needle ? text.indexOf(needle) : -1;
  return at >= 0 ? [at] : [];
}

/** A flattened text made ready for locating: collapsed once, and indexed when it is long. */
export interface SearchText {
  collapsed: Collapsed;
  index: GramIndex | null;
}

/** Below this length a plain search is as quick as building an index. */
export const INDEX_FROM = 4096;

export function prepareSearch(flat: string, indexed = flat.length >= INDEX_FROM): SearchText {
  const collapsed = collapseWhitespace(flat);
  return { collapsed, index: indexed ? new GramIndex(collapsed.text) : null };
}

export interface AnchorFields {
  quote: string;
  context_before?: string;
  context_after?: string;
}

/** A span of the flattened text: from the first code unit up to just after the last. */
export interface TextSpan {
  from: number;
  to: number;
}

function includesSorted(sorted: number[], value: number): boolean {
  let lo = 0;
  let hi = sorted.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (sorted[mid] === value) return true;
    if (sorted[mid] < value) lo = mid + 1;
    else hi = mid - 1;
  }
  return false;
}

const endsInWhitespace = (text: string) => text.length > 0 && isWhitespaceCode(text.charCodeAt(text.length - 1));
const startsWithWhitespace = (text: string) => text.length > 0 && isWhitespaceCode(text.charCodeAt(0));

/**
 * Where the annotation's quote stands in the flattened text, as a span of it, or null. Whitespace matches any
 * whitespace; a quote found more than once is taken where its context is found with it, else at its first place.
 */
export function locateSpan(search: SearchText, annotation: AnchorFields): TextSpan | null {
  const { collapsed, index } = search;
  const quote = annotation.quote ?? '';
  const q = collapseText(quote);
  if (!q) return null;
  const positions = index ? index.positionsOf(q) : plainPositions(collapsed.text, q);
  if (positions.length === 0) return null;
  let choice = positions[0];
  const before = annotation.context_before ?? '';
  const after = annotation.context_after ?? '';
  if (positions.length > 1 && (before || after)) {
    const b = collapseText(before);
    const w = collapseText(before + quote + after);
    const found = index ? index.indexOf(w) : collapsed.text.indexOf(w);
    if (found >= 0) {
      const gap = b.length > 0 && (endsInWhitespace(before) || startsWithWhitespace(quote)) ? 1 : 0;
      const candidate = found + b.length + gap;
      if (includesSorted(positions, candidate)) choice = candidate;
    }
  }
  return { from: collapsed.map[choice], to: collapsed.map[choice + q.length - 1] + 1 };
}

/** A preview of a quote: every whitespace run one space, cut to `max` code units, not trimmed. */
export function previewText(text: string, max: number): string {
  let out = '';
  let inRun = false;
  for (let i = 0; i < text.length && out.length <= max; i++) {
    const code = text.charCodeAt(i);
    if (WHITESPACE[code]) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += text[i];
      inRun = false;
    }
  }
  return cutUnits(out, max);
}
