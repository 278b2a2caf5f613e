import { act, render } from '@testing-library/react';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { longChapter } from '../../tests/fixtures/long-chapter.mjs';
import { MarkdownBlocks, MarkdownRest, MarkdownStreamThrottle, MarkdownView } from './markdown';
import { boundLine, boundMarkdown, boundStats, GrowingBound, markdownLimits, restPieces, shownRest } from './markdownLimits';
import { untilDrawn } from './testing/frames';

const DEEP = 200;
const lines = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i)).join('\n');

/** How many lists and quotes the deepest element sits in. */
function nesting(root: Element): number {
  let deepest = 0;
  for (const leaf of root.querySelectorAll('li, blockquote, p')) {
    let depth = 0;
    for (let at: Element | null = leaf; at && at !== root; at = at.parentElement) {
      if (at.tagName === 'UL' || at.tagName === 'OL' || at.tagName === 'BLOCKQUOTE') depth += 1;
    }
    deepest = Math.max(deepest, depth);
  }
  return deepest;
}

const hostile: [string, string, string][] = [
  ['a list nested by indentation', lines(DEEP, (i) => `${'  '.repeat(i)}- 第${i}层`), `第${DEEP - 1}层`],
  ['an ordered list nested by indentation', lines(DEEP, (i) => `${'   '.repeat(i)}1. 第${i}层`), `第${DEEP - 1}层`],
  ['quotes deepening line by line', lines(DEEP, (i) => `${'>'.repeat(i + 1)} 第${i}层`), `第${DEEP - 1}层`],
  ['quote markers on one line', `${'> '.repeat(DEEP)}最深处`, '最深处'],
  ['list markers on one line', `${'- '.repeat(DEEP)}最深处`, '最深处'],
  ['quotes and lists mixed', lines(40, (i) => `${'> - '.repeat(i + 1)}第${i}层`), '第39层'],
  ['tab indentation', lines(DEEP, (i) => `${'\t'.repeat(i)}- 第${i}层`), `第${DEEP - 1}层`],
];

describe('deep nesting', () => {
  it.each(hostile)('%s renders no deeper than the limit and keeps its deepest text', async (_name, text, deepest) => {
    const { container } = render(<MarkdownView>{text}</MarkdownView>);
    await untilDrawn();
    expect(nesting(container)).toBeLessThanOrEqual(markdownLimits.depth + 1);
    expect(container.textContent).toContain(deepest);
  });

  it('bounds the growing block of a streamed reply too', () => {
    const text = hostile[0][1];
    const { container } = render(
      <MarkdownStreamThrottle.Provider value={0}>
        <MarkdownBlocks text={text} streaming />
      </MarkdownStreamThrottle.Provider>,
    );
    expect(nesting(container)).toBeLessThanOrEqual(markdownLimits.depth + 1);
  });

  it('shows the levels beyond the limit as text, their markers included', () => {
    const { container } = render(<MarkdownView>{`${'> '.repeat(40)}底`}</MarkdownView>);
    expect(container.querySelectorAll('blockquote')).toHaveLength(markdownLimits.depth);
    expect(container.textContent?.replace(/\s/g, '')).toBe(`${'>'.repeat(40 - markdownLimits.depth)}底`);
  });
});

describe('text within the limits', () => {
  it.each([
    ['a list three levels deep', '- 一\n  - 二\n    - 三\n\n1. 甲\n   1. 乙'],
    ['a list with four-space levels', '- 一\n    - 二\n        - 三\n            - 四'],
    ['quotes holding a list', '> 引\n> > 再引\n> > - 项'],
    ['deeply indented code in a fence', `\`\`\`yaml\n${lines(12, (i) => `${'  '.repeat(i)}- k${i}: v`)}\n\`\`\``],
    ['numbers that are not markers', '2024年\n3.14159\n-1 度\n*强调*'],
    ['a long chapter', longChapter().markdown],
  ])('%s reaches the parser unchanged', (_name, text) => {
    const { markdown, rest, chunks } = boundMarkdown(text);
    expect({ markdown, rest }).toEqual({ markdown: text, rest: '' });
    expect(chunks.join('\n')).toBe(text);
  });
});

describe('long text', () => {
  // Small limits, so the rendering stays quick; the default ones are only larger numbers.
  const small = { ...markdownLimits, lines: 50, chars: 2000, levels: 300, chunkCost: 400 };

  it.each([
    ['lines', lines(80, (i) => `- 条目${i}`), 50],
    ['characters', lines(80, (i) => `- ${'长'.repeat(97)}${i}`), 19],
    ['levels opened', lines(80, (i) => `${'> '.repeat(10)}行${i}`), 30],
  ])('past the limit on %s, the rest is left out of the parse whole', (_name, text, parsed) => {
    const { markdown, rest } = boundMarkdown(text, small);
    expect(markdown.split('\n')).toHaveLength(parsed);
    expect(`${markdown}\n${rest}`).toBe(text);
  });

  it('draws the rest past the default limits as plain text, Markdown in it untouched', async () => {
    const rest = '# 不是标题\n**不加粗**';
    const text = `${lines(markdownLimits.lines, (i) => `行${i}\n`)}\n${rest}`;
    const { container } = render(<MarkdownView>{text}</MarkdownView>);
    await untilDrawn();
    expect(container.querySelector('pre.md-rest')?.textContent).toBe(rest);
    expect(container.querySelector('h1, strong')).toBeNull();
  });

  // One line longer than the parsing limit: all of it is rest. With one character before a run of surrogate
  // pairs, the limit falls inside a pair.
  it.each([
    ['single units', '雾'.repeat(markdownLimits.chars + 1234), markdownLimits.shown],
    ['surrogate pairs, the limit inside one', `雾${'𝄞'.repeat(markdownLimits.chars / 2 + 617)}`, markdownLimits.shown - 1],
  ])('draws only the start of a very long rest and says how much is left out: %s', async (_name, text, drawn) => {
    const { container } = render(<MarkdownView>{text}</MarkdownView>);
    await untilDrawn();
    const pre = container.querySelector('pre.md-rest');
    const pieces = [...(pre?.querySelectorAll('.md-rest-piece') ?? [])].map((p) => p.textContent ?? '');
    const joined = pieces.join('');
    // Compared as a flag: a failure would print both texts whole.
    expect(joined.length).toBe(drawn);
    expect(joined === text.slice(0, drawn)).toBe(true);
    expect(pre?.textContent).toContain(`后面还有 ${text.length - drawn} 字，过长未显示`);
  });

  it.each([
    ['a pair across the limit is left out whole', `a${'𝄞'.repeat(4)}`, 4, 'a𝄞', 6],
    ['a pair ending at the limit is kept', '𝄞'.repeat(4), 4, '𝄞𝄞', 4],
    ['a rest within the limit is kept whole', '𝄞𝄞', 4, '𝄞𝄞', 0],
  ])('the shown start of the rest: %s', (_name, rest, shown, text, hidden) => {
    expect(shownRest(rest, { ...markdownLimits, shown })).toEqual({ text, hidden });
  });

  it.each([
    ['settled', false],
    ['streaming', true],
  ])('a %s text kept only in part counts what was left out of it in the note', async (_name, streaming) => {
    const { container } = render(<MarkdownBlocks text={'雾'.repeat(markdownLimits.chars + 1234)} omitted={5000} streaming={streaming} />);
    await untilDrawn();
    expect(container.querySelector('.md-rest-hidden')?.textContent).toContain(`后面还有 ${markdownLimits.chars + 1234 - markdownLimits.shown + 5000} 字`);
  });

  it('a text that grows keeps the bounded form of its finished lines', () => {
    const whole = `${hostile[0][1]}\n\n${hostile[3][1]}\n尾`;
    const cut = whole.lastIndexOf('\n', whole.length / 2);
    expect(boundMarkdown(whole).markdown.startsWith(boundMarkdown(whole.slice(0, cut + 1)).markdown)).toBe(true);
  });
});

describe('the plain rest', () => {
  const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
  const drawnChars = (root: Element) => [...root.querySelectorAll('.md-rest-piece')].reduce((n, p) => n + (p.textContent?.length ?? 0), 0);

  it.each([
    ['cut after line feeds', lines(3000, (i) => `第${i}行`), 100],
    ['one long line', '雾'.repeat(1000), 100],
    ['never between a pair of surrogates', '𝄞'.repeat(500), 101],
    ['short', '短\n文', 100],
  ])('pieces: %s', (_name, text, size) => {
    const pieces = restPieces(text, size);
    expect(pieces.join('')).toBe(text);
    for (const piece of pieces) expect(piece.length).toBeLessThanOrEqual(size);
    for (const piece of pieces.slice(0, -1)) {
      if (text.includes('\n')) expect(piece.endsWith('\n')).toBe(true);
      expect(piece.charCodeAt(piece.length - 1) >= 0xd800 && piece.charCodeAt(piece.length - 1) <= 0xdbff).toBe(false);
    }
    // A text that grows keeps its finished pieces.
    expect(restPieces(`${text}续`, size).slice(0, pieces.length - 1)).toEqual(pieces.slice(0, -1));
  });

  it('lays out at most a piece per frame, the count of what is left out last', async () => {
    const rest = lines(30_000, (i) => `条目${i}`);
    const { container } = render(<MarkdownRest text={rest} />);
    const perFrame: number[] = [];
    let before = 0;
    while (!container.querySelector('.md-rest-hidden')) {
      const now = drawnChars(container);
      perFrame.push(now - before);
      before = now;
      await nextFrame();
    }
    expect(Math.max(...perFrame)).toBeLessThanOrEqual(markdownLimits.restPiece);
    expect(drawnChars(container)).toBe(markdownLimits.shown);
    expect(container.querySelector('.md-rest')?.textContent?.startsWith(rest.slice(0, markdownLimits.shown))).toBe(true);
  }, 30_000);

  it.each([
    ['short lines', lines(100, (i) => `第${i}行`), 100],
    ['lines that wrap', lines(10, () => '雾'.repeat(100)), 30],
    ['blank lines', '\n'.repeat(50), 51],
  ])('a piece stands in at about the lines it wraps into until laid out: %s', async (_name, rest, expected) => {
    const { container } = render(<MarkdownRest text={rest} />);
    await untilDrawn();
    expect((container.querySelector('.md-rest-piece') as HTMLElement).style.getPropertyValue('--piece-lines')).toBe(String(expected));
  });

  it('a rest that grows keeps the blocks of its finished pieces and redraws its last one only', async () => {
    const rest = lines(4000, (i) => `条目${i}`);
    const view = render(<MarkdownRest text={rest.slice(0, 20_000)} />);
    await untilDrawn();
    const finished = [...view.container.querySelectorAll('.md-rest-piece')].slice(0, -1);
    const texts = finished.map((p) => p.firstChild);
    view.rerender(<MarkdownRest text={rest.slice(0, 25_000)} />);
    await untilDrawn();
    const after = [...view.container.querySelectorAll('.md-rest-piece')];
    expect(after.slice(0, finished.length)).toEqual(finished);
    expect(after.slice(0, finished.length).map((p) => p.firstChild)).toEqual(texts);
    expect(view.container.querySelector('.md-rest')?.textContent).toBe(rest.slice(0, 25_000));
  }, 30_000);
});

describe('chunks', () => {
  // A chunk is full from two cost units on (a list item costs two, a paragraph line one); past four it ends the parse.
  const small = { ...markdownLimits, chunkCost: 2 };

  it.each([
    ['between top-level list items', '- 甲\n- 乙\n1. 丙\n2. 丁', ['- 甲', '- 乙', '1. 丙', '2. 丁'], ''],
    ['at a paragraph after a blank line, never inside one', '段一\n\n段二\n续\n\n段三', ['段一\n\n段二\n续\n', '段三'], ''],
    ['never inside a fence, blank lines and all', '```\na\n\nb\n```\n\nc', ['```\na\n\nb\n```\n', 'c'], ''],
    ['never inside a table', '| a |\n| - |\n| 1 |\n\n后', ['| a |\n| - |\n| 1 |\n', '后'], ''],
    ['never between quote lines: past twice the budget the rest is plain', '> 甲\n> 乙\n> 丙\n> 丁', ['> 甲\n> 乙'], '> 丙\n> 丁'],
    ['never at an indented line: a deep item ends the parse', '- 一\n  - 二\n    - 三', ['- 一'], '  - 二\n    - 三'],
  ])('%s', (_name, text, chunks, rest) => {
    const { chunks: cut, rest: left, markdown } = boundMarkdown(text, { ...small, chunkCost: text.includes('```') ? 3 : 2 });
    expect({ chunks: cut, rest: left }).toEqual({ chunks, rest });
    expect(cut.join('\n')).toBe(markdown);
  });

  it.each([
    ['a long chapter', longChapter().markdown],
    ['100,000 list items', lines(100_000, (i) => `- 条目${i}`)],
    ['a 5,000-deep list', lines(5000, (i) => `${'  '.repeat(i)}- 第${i}层`)],
    ['a 5,000-deep quote', lines(5000, (i) => `${'>'.repeat(i + 1)} 第${i}层`)],
    ['100,000 lines of one paragraph', lines(100_000, (i) => `第${i}行：${'雨'.repeat(30)}`)],
  ])('%s is parsed in chunks of at most twice the budget', (_name, text) => {
    const { chunks, markdown, rest } = boundMarkdown(text);
    expect(chunks.join('\n')).toBe(markdown);
    expect(text.endsWith(rest)).toBe(true);
    for (const chunk of chunks) {
      const cost = chunk.split('\n').reduce((sum, line) => sum + (line.trim() ? 1 : 0) + boundLine(line).levels, 0);
      expect(cost).toBeLessThanOrEqual(2 * markdownLimits.chunkCost);
      expect(chunk.length).toBeLessThanOrEqual(2 * markdownLimits.chunkChars);
    }
  });
});

describe('a growing text', () => {
  const small = { ...markdownLimits, depth: 3, lines: 14, chars: 160, levels: 24, chunkCost: 3, chunkChars: 40 };
  const pieces = ['- ', '  ', '> ', '1. ', '-', '\n', '\n\n', '```', '~~~', '段落', '雾'.repeat(25), '\t', '| a |', '#'];

  it('reads of a text as it grows (or starts over) bound as the whole of each would', () => {
    fc.assert(
      fc.property(
        fc.array(fc.constantFrom(...pieces), { maxLength: 60 }),
        fc.array(fc.nat(), { minLength: 1, maxLength: 12 }),
        fc.integer({ min: 0, max: 3 }),
        (parts, cuts, other) => {
          const text = parts.join('');
          const bounder = new GrowingBound(small);
          const reads = [...cuts.map((c) => c % (text.length + 1)).sort((a, b) => a - b), text.length].map((c) => text.slice(0, c));
          // Now and then another text in its place.
          if (other) reads.splice(other, 0, '另一段\n- 项');
          for (const read of reads) expect(bounder.bound(read)).toEqual(boundMarkdown(read, small));
        },
      ),
      { numRuns: 300 },
    );
  });

  it('a streamed read bounds only the lines it added', () => {
    const streamed = (text: string) => (
      <MarkdownStreamThrottle.Provider value={0}>
        <MarkdownBlocks text={text} streaming />
      </MarkdownStreamThrottle.Provider>
    );
    // Within the limits its last line and the new ones; past them, nothing (the parsed part is final).
    const cases: [string, number][] = [
      [lines(2000, (i) => `- 条目${i}`), 3],
      [lines(markdownLimits.lines + 500, (i) => `- 条目${i}`), 0],
      [lines(2000, (i) => `第${i}行`), 0],
    ];
    for (const [text, scanned] of cases) {
      const view = render(streamed(text));
      const before = boundStats.lines;
      view.rerender(streamed(`${text}\n续一\n续二`));
      expect(boundStats.lines - before).toBe(scanned);
      view.unmount();
    }
  });
});
