// Markdown from the service is untrusted, and the parser's cost grows steeply with container depth (a list nested
// 5,000 levels deep takes tens of seconds, and drawing the nested tree overruns the call stack). The text is
// bounded before any parser sees it: a line whose list or quote markers sit deeper than `depth` keeps the levels
// within it and shows the rest flat as text, and past `lines` non-blank lines, `chars` characters or `levels`
// levels opened in all the remainder is not parsed at all but shown as plain text, its first `shown` characters.
// What is parsed is cut into chunks, each parsed and drawn on its own (one per frame), so no single parse costs
// more than a chunk's worth: a chunk ends at the first line that starts a top-level block once it holds `chunk`
// characters or cost units (a non-blank line is one unit, each level it opens one more), and a chunk that finds no
// such line within twice that ends the parse there, the rest shown as plain text. One pass over the lines, and a
// line's result depends on that line and the ones before it only, so a streamed text keeps its bounded prefix and
// its finished chunks while it grows.

import { cutEnd } from './textCut';

export const markdownLimits = {
  /** Nesting levels a line may open (a quote marker or list marker is one, two columns of indentation one). */
  depth: 16,
  /**
   * Nesting levels all lines together may open: each line costs the parser in proportion to its depth, so a few
   * thousand lines sixteen levels deep would still take seconds.
   */
  levels: 10_000,
  /** Non-blank lines parsed as Markdown (a long chapter has about 2,000; parsing it takes about as long as 1,000 list items). */
  lines: 3000,
  /** Characters parsed as Markdown (a long chapter has about 205,000). */
  chars: 300_000,
  /** Characters of the plain rest drawn: laying out text costs about a second per 200,000 characters. */
  shown: 100_000,
  /** Characters of the plain rest laid out in one frame: it is drawn piece by piece, each piece a block of its own. */
  restPiece: 8_000,
  /**
   * Cost units of a chunk (a top-level list item costs two, so 75 items; a paragraph line one): a chunk is parsed
   * and drawn in one frame, and 200 list items took a few hundred milliseconds there on a busy machine.
   */
  chunkCost: 150,
  /** Characters of a chunk. */
  chunkChars: 6_000,
};

const TAB = 4;

/** Where the list or quote marker at `at` ends (its one following space included), or -1 when none starts there. */
function markerEnd(line: string, at: number): number {
  const c = line.charCodeAt(at);
  let end: number;
  if (c === 62 /* > */) return line[at + 1] === ' ' ? at + 2 : at + 1;
  if (c === 45 /* - */ || c === 43 /* + */ || c === 42 /* * */) {
    end = at + 1;
  } else {
    let i = at;
    while (i < line.length && i - at < 9 && line.charCodeAt(i) >= 48 && line.charCodeAt(i) <= 57) i += 1;
    if (i === at || (line[i] !== '.' && line[i] !== ')')) return -1;
    end = i + 1;
  }
  // A list marker must be followed by a space, a tab or the end of the line.
  if (end === line.length) return end;
  if (line[end] === ' ') return end + 1;
  return line[end] === '\t' ? end : -1;
}

/**
 * The line with every marker beyond `depth` levels shown as text (the line itself when it stays within), and the
 * levels its markers open.
 */
export function boundLine(line: string, depth = markdownLimits.depth): { text: string; levels: number } {
  let columns = 0;
  let markers = 0;
  let levels = 0;
  let i = 0;
  let kept = 0; // end of the prefix that stays within the limit
  for (;;) {
    const start = i;
    while (i < line.length && (line[i] === ' ' || line[i] === '\t')) {
      columns += line[i] === '\t' ? TAB : 1;
      i += 1;
      // Indentation past the limit is cut where it passes it.
      if (markers + Math.floor(columns / 2) > depth) {
        const end = markerAt(line, i);
        if (end < 0) return { text: line, levels };
        return { text: line.slice(0, kept) + line.slice(start, i - 1) + escapeFrom(line, end), levels: depth };
      }
    }
    const end = markerEnd(line, i);
    if (end < 0) return { text: line, levels };
    markers += 1;
    levels = markers + Math.floor(columns / 2);
    if (levels > depth) return { text: line.slice(0, i) + escapeFrom(line, i), levels: depth };
    i = end;
    kept = i;
  }
}

/** The first marker at or after `at` past further indentation, or -1 when the line goes on with text. */
function markerAt(line: string, at: number): number {
  let i = at;
  while (i < line.length && (line[i] === ' ' || line[i] === '\t')) i += 1;
  return markerEnd(line, i) < 0 ? -1 : i;
}

/** The rest of a line from the marker at `at`, that marker made literal, so the rest reads as text. */
function escapeFrom(line: string, at: number): string {
  const rest = line.slice(at);
  const digits = /^\d+/.exec(rest);
  return digits ? `${digits[0]}\\${rest.slice(digits[0].length)}` : `\\${rest}`;
}

/** The text split for drawing: `markdown` goes to the parser, `rest` (possibly empty) is shown as plain text. */
export interface BoundedMarkdown {
  markdown: string;
  rest: string;
  /** `markdown` cut where top-level blocks start; joined by line feeds they give it back. */
  chunks: string[];
}

const fenceOpening = /^ {0,3}(`{3,}|~{3,})/;

/** The fence open after `line`, given the one open before it (null: none). */
function fenceAfter(open: string | null, line: string): string | null {
  const m = fenceOpening.exec(line);
  if (!m) return open;
  if (open === null) return m[1];
  const closes = m[1][0] === open[0] && m[1].length >= open.length && line.slice(m[0].length).trim() === '';
  return closes ? null : open;
}

const isListItem = (line: string) => line[0] !== '>' && markerEnd(line, 0) >= 0;

/**
 * Whether a chunk may start at `line`: it starts at the first column after a blank line, or is a top-level list
 * item right after another one (a list cut there draws as two lists, numbered on).
 */
function startsChunk(previous: string, line: string): boolean {
  if (line === '' || line[0] === ' ' || line[0] === '\t') return false;
  if (previous.trim() === '') return true;
  return isListItem(line) && isListItem(previous);
}

/** Lines bounded so far (tests read it: a growing text scans only what it added). */
export const boundStats = { lines: 0 };

/** Where a scan of a text stands after its whole lines: the counts the next line is bounded against. */
interface Scan {
  /** Where the next line starts. */
  at: number;
  /** Where the first whole line past the limits starts (the rest), or -1. */
  rest: number;
  out: string[];
  starts: number[];
  /** The chunks before the last one, joined. */
  done: string[];
  changed: boolean;
  nonBlank: number;
  size: number;
  levels: number;
  chunkCost: number;
  chunkSize: number;
  fence: string | null;
}

const newScan = (): Scan => ({
  at: 0,
  rest: -1,
  out: [],
  starts: [0],
  done: [],
  changed: false,
  nonBlank: 0,
  size: 0,
  levels: 0,
  chunkCost: 0,
  chunkSize: 0,
  fence: null,
});

/** Adds `line` to the scan; false when it lies past the limits (it and all after it are the rest). */
function scanLine(s: Scan, line: string, limits: typeof markdownLimits): boolean {
  boundStats.lines += 1;
  const bounded = boundLine(line, limits.depth);
  const blank = line.trim() === '';
  if (!blank) s.nonBlank += 1;
  s.size += bounded.text.length + 1;
  s.levels += bounded.levels;
  if (s.nonBlank > limits.lines || s.size > limits.chars || s.levels > limits.levels) return false;
  const full = s.chunkCost >= limits.chunkCost || s.chunkSize >= limits.chunkChars;
  if (full && s.fence === null && s.out.length > 0 && startsChunk(s.out[s.out.length - 1], bounded.text)) {
    s.done.push(s.out.slice(s.starts[s.starts.length - 1]).join('\n'));
    s.starts.push(s.out.length);
    s.chunkCost = 0;
    s.chunkSize = 0;
  }
  s.chunkCost += (blank ? 0 : 1) + bounded.levels;
  s.chunkSize += bounded.text.length + 1;
  if (s.chunkCost > 2 * limits.chunkCost || s.chunkSize > 2 * limits.chunkChars) return false;
  s.fence = fenceAfter(s.fence, bounded.text);
  s.changed ||= bounded.text !== line;
  s.out.push(bounded.text);
  return true;
}

function boundedOf(text: string, s: Scan, rest: string): BoundedMarkdown {
  const markdown = s.changed || rest ? s.out.join('\n') : text;
  const last = s.starts[s.starts.length - 1];
  const chunks = s.starts.length === 1 ? [markdown] : [...s.done, s.out.slice(last).join('\n')];
  return { markdown, rest, chunks };
}

/**
 * Scans `text` on from where `s` stands: its whole lines are kept in `s`, the last line (it may still grow) is
 * scanned on a copy, so a text that grows goes on from the start of that line.
 */
function scanText(text: string, s: Scan, limits: typeof markdownLimits): BoundedMarkdown {
  while (s.rest < 0) {
    const nl = text.indexOf('\n', s.at);
    if (nl < 0) break;
    if (!scanLine(s, text.slice(s.at, nl), limits)) s.rest = s.at;
    s.at = nl + 1;
  }
  if (s.rest >= 0) return boundedOf(text, s, text.slice(s.rest));
  const kept = { out: s.out.length, starts: s.starts.length, done: s.done.length };
  const t = { ...s };
  const within = scanLine(t, text.slice(s.at), limits);
  const result = boundedOf(text, t, within ? '' : text.slice(s.at));
  s.out.length = kept.out;
  s.starts.length = kept.starts;
  s.done.length = kept.done;
  return result;
}

/** The text as it is handed to the Markdown parser: nesting, line count and size bounded, and cut in chunks (see above). */
export function boundMarkdown(text: string, limits = markdownLimits): BoundedMarkdown {
  return scanText(text, newScan(), limits);
}

/**
 * Bounds the reads of a text that grows by appending, each as boundMarkdown would: a read scans on from the last
 * line of the one before (a text that does not extend it starts over), and once a whole line went past the limits,
 * the parsed part is final and a read only cuts the rest.
 */
export class GrowingBound {
  private scan = newScan();
  private scanned = '';
  private final: { markdown: string; chunks: string[] } | null = null;

  constructor(private readonly limits = markdownLimits) {}

  bound(text: string): BoundedMarkdown {
    if (!text.startsWith(this.scanned)) {
      this.scan = newScan();
      this.scanned = '';
      this.final = null;
    }
    if (this.final) return { ...this.final, rest: text.slice(this.scan.rest) };
    const result = scanText(text, this.scan, this.limits);
    this.scanned = text.slice(0, this.scan.at);
    if (this.scan.rest >= 0) this.final = { markdown: result.markdown, chunks: result.chunks };
    return result;
  }
}

/**
 * `text` cut into pieces of at most `size` characters, each ending after a line feed where the piece has one (a
 * pair of surrogates is never cut); joined they give it back. A piece's start depends only on the text before it,
 * so a growing text keeps its finished pieces.
 */
export function restPieces(text: string, size = markdownLimits.restPiece): string[] {
  const pieces: string[] = [];
  let at = 0;
  while (text.length - at > size) {
    let end = text.lastIndexOf('\n', at + size - 1) + 1;
    if (end <= at) end = cutEnd(text, at + size);
    pieces.push(text.slice(at, end));
    at = end;
  }
  pieces.push(text.slice(at));
  return pieces;
}

/** The plain rest as drawn: its first `shown` characters, then how many more were left out. */
export function shownRest(rest: string, limits = markdownLimits): { text: string; hidden: number } {
  if (rest.length <= limits.shown) return { text: rest, hidden: 0 };
  // A pair of surrogates across the limit is left out whole: its lone half would draw as a replacement mark.
  const text = rest.slice(0, cutEnd(rest, limits.shown));
  return { text, hidden: rest.length - text.length };
}
