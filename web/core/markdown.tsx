import {
  createContext,
  Fragment,
  memo,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type AnchorHTMLAttributes,
  type CSSProperties,
  type ImgHTMLAttributes,
  type MouseEvent,
  type TableHTMLAttributes,
} from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified, type PluggableList } from 'unified';
import { GrowingBound, restPieces, shownRest } from './markdownLimits';
import { openUrl } from './opener';

// Markdown from the service and the model is untrusted: raw HTML is never rendered (react-markdown drops it
// without a raw-HTML plugin), web links open in the system browser instead of navigating the app window, and
// remote images are not fetched.

const webAddress = /^https?:\/\//i;

export function isWebAddress(href: string | undefined): href is string {
  return !!href && webAddress.test(href);
}

function MarkdownTable({ children }: TableHTMLAttributes<HTMLTableElement> & ExtraProps) {
  return (
    <div className="md-table-wrap">
      <table>{children}</table>
    </div>
  );
}

function MarkdownLink({ href, children, title }: AnchorHTMLAttributes<HTMLAnchorElement> & ExtraProps) {
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    // In-page anchors (footnotes) may move within the view; anything else must not navigate the window.
    if (href?.startsWith('#')) return;
    event.preventDefault();
    if (isWebAddress(href)) openUrl(href).catch(() => undefined);
  };
  return (
    <a href={href} title={title} onClick={open} rel="noreferrer noopener">
      {children}
    </a>
  );
}

function MarkdownImage({ src, alt }: ImgHTMLAttributes<HTMLImageElement> & ExtraProps) {
  // Only images carried inside the text itself load; an address elsewhere shows its alternative text.
  if (typeof src === 'string' && src.startsWith('data:image/')) return <img src={src} alt={alt ?? ''} />;
  return alt ? <span className="md-image-alt">{alt}</span> : null;
}

/** Links and images only: for a view that takes none of the other overrides (the writing-style preview). */
export const safeLinkComponents: Components = {
  a: MarkdownLink,
  img: MarkdownImage,
};

export const markdownComponents: Components = {
  table: MarkdownTable,
  ...safeLinkComponents,
};

/** The parser plugins and element overrides a view draws with. */
export interface MarkdownFlavour {
  remarkPlugins: PluggableList;
  components: Components;
}

/** GFM, single line breaks kept, the element overrides. */
export const replyFlavour: MarkdownFlavour = { remarkPlugins: [remarkGfm, remarkBreaks], components: markdownComponents };

/** GFM and the link and image rules only (the writing-style preview). */
export const plainFlavour: MarkdownFlavour = { remarkPlugins: [remarkGfm], components: safeLinkComponents };

/** One chunk of bounded Markdown, parsed as it stands. */
function ParsedMarkdown({ source, flavour }: { source: string; flavour: MarkdownFlavour }) {
  return (
    <Markdown remarkPlugins={flavour.remarkPlugins} components={flavour.components}>
      {source}
    </Markdown>
  );
}

/**
 * The one way the front end renders Markdown: bounded (see markdownLimits), a long text drawn chunk by chunk.
 * `omitted` counts characters of the whole text past `children` that the page did not keep.
 */
export function MarkdownView({ children, omitted = 0, flavour = replyFlavour }: { children: string; omitted?: number; flavour?: MarkdownFlavour }) {
  return <ChunkedMarkdown text={children} omitted={omitted} streaming={false} flavour={flavour} />;
}

/**
 * About how many lines `text` wraps into in a reply (some 40 characters to a line): the height a piece of the
 * plain rest stands in for until it is first laid out.
 */
function lineEstimate(text: string): number {
  let lines = 0;
  for (let from = 0; from <= text.length; ) {
    const nl = text.indexOf('\n', from);
    const to = nl < 0 ? text.length : nl;
    lines += Math.max(1, Math.ceil((to - from) / 40));
    if (nl < 0) break;
    from = nl + 1;
  }
  return lines;
}

/**
 * What lies past the parsing limits, as plain text (its start only when it is very long). Laid out whole, up to
 * 100,000 characters held the page for a second: it is drawn a piece per frame, each piece a block of its own, so
 * a rest that grows (or the count of what is left out, drawn last) lays out its last block only.
 */
export function MarkdownRest({ text, omitted = 0 }: { text: string; omitted?: number }) {
  const shown = shownRest(text);
  // What the page did not keep of the text counts as left out too, so the note tells the whole text's number.
  const hidden = shown.hidden + omitted;
  const pieces = useMemo(() => restPieces(shown.text).map((piece) => ({ piece, lines: lineEstimate(piece) })), [shown.text]);
  const drawn = useDrawnCount(pieces.length + (hidden ? 1 : 0), pieces[0].piece);
  if (!text && !hidden) return null;
  return (
    <pre className="md-rest">
      {pieces.slice(0, drawn).map(({ piece, lines }, i) => (
        <span key={i} className="md-rest-piece" style={{ '--piece-lines': lines } as CSSProperties}>
          {piece}
        </span>
      ))}
      {hidden && drawn > pieces.length ? <span className="md-rest-hidden">{`……（后面还有 ${hidden} 字，过长未显示）`}</span> : null}
    </pre>
  );
}

// Streamed Markdown. In an append-only text every chunk but the last is final, and so is every top-level block of
// the last chunk but its last: those are frozen and drawn once (memoised by their text), and each read parses
// only from the start of the last block, never more than a chunk.

const blockParser = unified().use(remarkParse).use(remarkGfm);

/** How often a streamed tail redraws at most, in ms; 0 draws every read (benchmarks, tests). */
export const MarkdownStreamThrottle = createContext(50);

/** Parses, top-level blocks and characters parsed by the streamed views so far (the benchmark reads it). */
export const streamedBlockStats = { parses: 0, blocks: 0, chars: 0 };

const RUN = 64;

/** Keeps the frozen blocks of one streamed text; a text that no longer extends them starts over. */
export class BlockSplitter {
  private source = '';
  // Append-only while the text extends it; every full run of RUN blocks is also kept as one array.
  private frozen: string[] = [];
  private runs: string[][] = [];
  private last: { text: string; result: ReturnType<BlockSplitter['update']> } | null = null;

  update(text: string): { frozen: readonly string[]; runs: readonly (readonly string[])[]; tail: string } {
    // A read that did not change the text (only what lies past the limits grew) parses nothing.
    if (this.last?.text === text) return this.last.result;
    const result = this.split(text);
    this.last = { text, result };
    return result;
  }

  private split(text: string): { frozen: readonly string[]; runs: readonly (readonly string[])[]; tail: string } {
    if (!text.startsWith(this.source)) {
      this.source = '';
      this.frozen = [];
      this.runs = [];
    }
    const tail = text.slice(this.source.length);
    const blocks = blockParser.parse(tail).children;
    streamedBlockStats.parses += 1;
    streamedBlockStats.blocks += blocks.length;
    streamedBlockStats.chars += tail.length;
    if (blocks.length < 2) return { frozen: this.frozen, runs: this.runs, tail };
    // Each block runs from the start of its first line, so indentation keeps its meaning.
    const starts = blocks.map((b) => lineStart(tail, b.position?.start.offset ?? 0));
    const lastStart = starts[starts.length - 1];
    for (let i = 0; i < blocks.length - 1; i += 1) {
      this.frozen.push(tail.slice(starts[i], blocks[i].position?.end.offset ?? starts[i + 1]));
    }
    while ((this.runs.length + 1) * RUN <= this.frozen.length) {
      this.runs.push(this.frozen.slice(this.runs.length * RUN, (this.runs.length + 1) * RUN));
    }
    this.source = text.slice(0, this.source.length + lastStart);
    return { frozen: this.frozen, runs: this.runs, tail: tail.slice(lastStart) };
  }
}

function lineStart(text: string, offset: number): number {
  return offset <= 0 ? 0 : text.lastIndexOf('\n', offset - 1) + 1;
}

// One component for the growing last block and the frozen ones (and for chunks), keyed by position: the block
// that freezes keeps its elements, and new blocks are only ever appended. Blocks are separated by a line feed, as
// in a whole render, so both give the same document.
const Block = memo(function Block({ source, index, flavour }: { source: string; index: number; flavour: MarkdownFlavour }) {
  return (
    <>
      {index > 0 ? '\n' : null}
      <ParsedMarkdown source={source} flavour={flavour} />
    </>
  );
});

// Block i always lives in run i / RUN, from the read it appears in: the growing block keeps its place when it
// freezes, new blocks are only appended, and a full run is one memoised element a read does not walk into.
const BlockRun = memo(function BlockRun({
  blocks,
  tail,
  first,
  flavour,
}: {
  blocks: readonly string[];
  tail?: string;
  first: number;
  flavour: MarkdownFlavour;
}) {
  const items = blocks.map((source, i) => <Block key={i} index={first + i} source={source} flavour={flavour} />);
  if (tail !== undefined) items.push(<Block key={blocks.length} index={first + blocks.length} source={tail} flavour={flavour} />);
  return items;
});

/** The growing last chunk of a streamed text: frozen blocks drawn once, only its last block parsed again. */
function StreamedChunk({ source, flavour }: { source: string; flavour: MarkdownFlavour }) {
  const [splitter] = useState(() => new BlockSplitter());
  const { frozen, runs, tail } = useMemo(() => splitter.update(source), [splitter, source]);
  const items = runs.map((blocks, k) => <BlockRun key={k} blocks={blocks} first={k * RUN} flavour={flavour} />);
  const open = runs.length;
  items.push(<BlockRun key={open} blocks={frozen.slice(open * RUN)} tail={tail} first={open * RUN} flavour={flavour} />);
  return items;
}

// Steps of long texts (a chunk, a piece of the plain rest) are drawn page-wide one per frame, the waiting views in
// turn: a thread opened with several long replies, each drawing a step a frame, held the page for their sum.
// Outlive the account: the page's drawing of long texts.
const waitingSteps: (() => void)[] = [];
let stepFrame = 0;

function nextStep() {
  stepFrame = 0;
  const step = waitingSteps.shift();
  if (waitingSteps.length > 0) stepFrame = requestAnimationFrame(nextStep);
  step?.();
}

/** Asks for `step` to run in a frame of its own; the answer takes the request back. */
function requestStep(step: () => void): () => void {
  // A queue that was empty asks for a frame anew (a frame asked for earlier may never come: a page's timers faked
  // and restored in tests).
  if (waitingSteps.length === 0) {
    cancelAnimationFrame(stepFrame);
    stepFrame = 0;
  }
  waitingSteps.push(step);
  if (!stepFrame) stepFrame = requestAnimationFrame(nextStep);
  return () => {
    const at = waitingSteps.indexOf(step);
    if (at >= 0) waitingSteps.splice(at, 1);
  };
}

/**
 * How many of `count` steps are drawn: the first at once, then one more in each frame given to this view (see
 * requestStep). A text that starts differently (another one in the same place) starts again from the first.
 */
function useDrawnCount(count: number, first: string): number {
  const [drawn, setDrawn] = useState({ first, steps: 1 });
  if (drawn.first !== first) setDrawn({ first, steps: 1 });
  const steps = drawn.first === first ? drawn.steps : 1;
  useEffect(() => {
    if (steps >= count) return;
    return requestStep(() => setDrawn((d) => (d.first === first ? { first, steps: d.steps + 1 } : d)));
  }, [steps, count, first]);
  return Math.min(steps, count);
}

/**
 * A bounded text drawn chunk by chunk, one more each frame, then the plain rest. While it streams, the last chunk
 * is drawn block by block (see BlockSplitter); the others, finished, are drawn once.
 */
function ChunkedMarkdown({ text, omitted, streaming, flavour }: { text: string; omitted: number; streaming: boolean; flavour: MarkdownFlavour }) {
  // A streamed text grows by appending: each read bounds only what it added.
  const [bounder] = useState(() => new GrowingBound());
  const { chunks, rest } = useMemo(() => bounder.bound(text), [bounder, text]);
  // The rest (with the note on what was left out) draws as one more step after the last chunk.
  const drawn = useDrawnCount(chunks.length + (rest || omitted ? 1 : 0), chunks.length > 1 ? chunks[0] : '');
  const items = [];
  for (let i = 0; i < Math.min(drawn, chunks.length); i += 1) {
    const source = chunks[i];
    // Past the limits the parsed text no longer grows: its last chunk is final too, drawn once and kept as the
    // stream ends.
    if (streaming && !rest && i === chunks.length - 1) {
      items.push(
        <Fragment key={i}>
          {i > 0 ? '\n' : null}
          <StreamedChunk source={source} flavour={flavour} />
        </Fragment>,
      );
    } else {
      items.push(<Block key={i} index={i} source={source} flavour={flavour} />);
    }
  }
  if (drawn > chunks.length) items.push(<MarkdownRest key="rest" text={rest} omitted={omitted} />);
  return items;
}

/**
 * The latest value at most every `ms` (trailing edge: the last value always shows); at once for 0. A redraw
 * waits for the next animation frame, where it joins the frame's other updates in one render instead of a
 * render of its own between frames.
 */
function useThrottled(value: string, ms: number): string {
  const [shown, setShown] = useState(value);
  const lastDraw = useRef(0);
  // Unthrottled, the shown text follows the value, so throttling never starts from an older text.
  if (ms <= 0 && shown !== value) setShown(value);
  useEffect(() => {
    if (ms <= 0) return;
    let frame = 0;
    const wait = Math.max(0, lastDraw.current + ms - Date.now());
    const timer = setTimeout(() => {
      frame = requestAnimationFrame(() => {
        lastDraw.current = Date.now();
        setShown(value);
      });
    }, wait);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
    };
  }, [value, ms]);
  return ms <= 0 ? value : shown;
}

/**
 * A growing Markdown text. While it streams, finished blocks are frozen and only the last one is parsed and
 * redrawn (throttled); once it stops, the whole text renders once so references and footnotes resolve.
 */
export function MarkdownBlocks({ text, omitted = 0, streaming }: { text: string; omitted?: number; streaming: boolean }) {
  const throttleMs = useContext(MarkdownStreamThrottle);
  const shown = useThrottled(text, streaming ? throttleMs : 0);
  return <ChunkedMarkdown text={shown} omitted={omitted} streaming={streaming} flavour={replyFlavour} />;
}
