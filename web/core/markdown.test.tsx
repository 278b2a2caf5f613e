import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from './testing/serviceHost';
import { MarkdownBlocks, MarkdownStreamThrottle, MarkdownView, streamedBlockStats } from './markdown';
import { boundMarkdown, markdownLimits } from './markdownLimits';
import { untilDrawn } from './testing/frames';

let host: FakeHost | undefined;
afterEach(() => host?.uninstall());

describe('MarkdownView', () => {
  it('wraps every table in md-table-wrap and passes no attribute to the table', () => {
    const { container } = render(<MarkdownView>{'| 卷 | 章 |\n| :-- | --: |\n| 一 | 3 |'}</MarkdownView>);
    const wrap = container.querySelector('div.md-table-wrap');
    expect(wrap?.firstElementChild?.tagName).toBe('TABLE');
    expect(wrap?.firstElementChild?.attributes).toHaveLength(0);
    expect(screen.getByRole('cell', { name: '3' })).toBeInTheDocument();
  });

  it('turns a single line break inside a paragraph into a line break', () => {
    const { container } = render(<MarkdownView>{'第一行\n第二行'}</MarkdownView>);
    expect(container.querySelectorAll('p')).toHaveLength(1);
    expect(container.querySelector('p br')).not.toBeNull();
  });

  it('renders GitHub-flavoured strikethrough and task lists', () => {
    const { container } = render(<MarkdownView>{'~~旧~~\n\n- [x] 完成'}</MarkdownView>);
    expect(container.querySelector('del')).toHaveTextContent('旧');
    expect(container.querySelector('input[type=checkbox]')).toBeChecked();
  });

  it.each([
    ['a script element', '<script>window.hacked = 1</script>'],
    ['an element with a handler', '<img src=x onerror="window.hacked = 1">'],
    ['an iframe', '<iframe src="https://example.com"></iframe>'],
  ])('never renders raw HTML: %s', (_name, text) => {
    const { container } = render(<MarkdownView>{`前\n\n${text}\n\n后`}</MarkdownView>);
    expect(container.querySelector('script, iframe, img')).toBeNull();
  });

  it('drops javascript: link targets', () => {
    const { container } = render(<MarkdownView>{'[点我](javascript:alert(1))'}</MarkdownView>);
    expect(container.querySelector('a')?.getAttribute('href') ?? '').not.toMatch(/javascript/i);
  });

  it.each([
    ['https', 'https://example.com/a?b=1', ['https://example.com/a?b=1']],
    ['http', 'http://example.com/', ['http://example.com/']],
    ['mailto', 'mailto:a@example.com', []],
    ['a relative path', '/settings', []],
  ])('a %s link opens through the link opener or nowhere, never in the window', async (_name, href, opened) => {
    host = installFakeHost(() => null);
    render(<MarkdownView>{`[链接](${href})`}</MarkdownView>);
    const link = screen.getByRole('link', { name: '链接' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect(host.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual(opened);
  });

  it('lets footnote anchors move within the view', async () => {
    host = installFakeHost(() => null);
    render(<MarkdownView>{'正文[^1]\n\n[^1]: 注释'}</MarkdownView>);
    const ref = screen.getAllByRole('link').find((a) => a.getAttribute('href')?.startsWith('#'))!;
    await userEvent.click(ref);
    expect(host.calls).toEqual([]);
  });

  it.each([
    ['a remote image', '![封面](https://example.com/a.png)'],
    ['a relative image', '![封面](/cover.png)'],
  ])('does not load %s and shows its alt text', (_name, text) => {
    const { container } = render(<MarkdownView>{text}</MarkdownView>);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('封面')).toHaveClass('md-image-alt');
  });
});

describe('link and image rules on any document (property)', () => {
  // Targets as a hostile reply may write them: scripts in any case or spelling, inline documents, web links.
  const target = fc
    .tuple(
      fc.constantFrom('javascript:', 'JaVaScRiPt:', ' javascript:', 'java\tscript:', '&#106;avascript:', 'vbscript:', 'data:text/html,', 'data:image/png;base64,', 'http://', 'HTTPS://', 'https://', 'mailto:', 'file:///', '//', '/', '#', ''),
      fc.constantFrom('x', 'alert(1)', 'example.com/a?b=1', '<x>', ''),
    )
    .map(([scheme, rest]) => scheme + rest);
  const item = fc.record({ image: fc.boolean(), href: target });
  const web = /^https?:\/\//i;

  it('no script target survives, no image loads from an address, and only web links open, outside the window', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(item, { minLength: 1, maxLength: 6 }), async (items) => {
        const fake = installFakeHost(() => null);
        const text = items.map(({ image, href }, i) => `${image ? '!' : ''}[项${i}](<${href.replace(/[<>]/g, '')}>)`).join('\n\n');
        const { container, unmount } = render(<MarkdownView>{text}</MarkdownView>);
        try {
          for (const img of container.querySelectorAll('img')) expect(img.getAttribute('src')).toMatch(/^data:image\//);
          expect(container.querySelector('script, iframe, object, embed')).toBeNull();
          const links = [...container.querySelectorAll('a')];
          for (const a of links) expect(a.getAttribute('href') ?? '').not.toMatch(/^\s*(javascript|vbscript|data):/i);
          for (const a of links) {
            const click = new MouseEvent('click', { bubbles: true, cancelable: true });
            a.dispatchEvent(click);
            expect(click.defaultPrevented).toBe(!(a.getAttribute('href') ?? '').startsWith('#'));
          }
          await Promise.resolve();
          const opened = fake.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url);
          const expected = items.filter(({ image, href }) => !image && web.test(href.replace(/[<>]/g, '')));
          expect(opened.map((url) => decodeURI(String(url)))).toEqual(expected.map(({ href }) => href.replace(/[<>]/g, '')));
        } finally {
          unmount();
          fake.uninstall();
        }
      }),
      { numRuns: 150 },
    );
  });
});

describe('MarkdownBlocks', () => {
  const whole = (text: string) => render(<MarkdownView>{text}</MarkdownView>).container.innerHTML;
  const streamed = (text: string, streaming = true, throttle = 0) => (
    <MarkdownStreamThrottle.Provider value={throttle}>
      <MarkdownBlocks text={text} streaming={streaming} />
    </MarkdownStreamThrottle.Provider>
  );

  it.each([
    ['headings', '# 第一章\n\n正文一段。\n第二行\n\n## 小节\n\n结尾\n===\n\n### 末'],
    ['a loose list', '- 甲\n\n- 乙\n\n  乙的第二段\n\n- 丙\n\n之后的段落'],
    ['an ordered list', '3. 三\n4. 四\n   续行\n5. 五\n\n段落\n\n1. 新列表'],
    ['fenced code with blank lines', '前言\n\n```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\n后记\n\n~~~\n\n空行开头\n~~~'],
    ['tables', '| 卷 | 章 |\n| :-- | --: |\n| 一 | 3 |\n| 二 | 5 |\n\n表后\n\n| a |\n| - |'],
    ['quotes', '> 引文\n> 第二行\n懒惰续行\n\n> 另一段\n>\n> > 嵌套\n\n正文'],
    ['more blocks than one run holds', Array.from({ length: 150 }, (_, i) => (i % 3 ? `段${i}` : `### ${i}`)).join('\n\n')],
  ])('streamed %s give the same document as a whole render at every read', (_name, text) => {
    const view = render(streamed(''));
    const cuts = new Set<number>();
    for (let i = 1; i <= text.length; i += 3) cuts.add(i);
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) cuts.add(i + 1);
    cuts.add(text.length);
    for (const cut of [...cuts].sort((a, b) => a - b)) {
      const prefix = text.slice(0, cut);
      view.rerender(streamed(prefix));
      const expected = whole(prefix);
      expect(view.container.innerHTML, `after ${cut} characters`).toBe(expected);
    }
    // The longest text renders some 700 whole documents: on a machine busy with other suites that takes far
    // longer than the usual limit.
  }, 120_000);

  it('draws a finished block once and parses only from the last block on', () => {
    const head = '# 标题\n\n第一段\n\n';
    const view = render(streamed(head + '第二'));
    const heading = view.container.querySelector('h1');
    const before = { ...streamedBlockStats };
    view.rerender(streamed(head + '第二段继续'));
    expect(view.container.querySelector('h1')).toBe(heading);
    expect(streamedBlockStats.blocks - before.blocks).toBe(1);
  });

  it('starts over when the text no longer extends what was frozen', () => {
    const view = render(streamed('# 旧标题\n\n旧段落'));
    view.rerender(streamed('新的开头\n\n- 项'));
    expect(view.container.innerHTML).toBe(whole('新的开头\n\n- 项'));
  });

  it('once it stops streaming renders the whole text, so references resolve', () => {
    const text = '见[资料][1]。\n\n[1]: https://example.com/a';
    const view = render(streamed(text));
    expect(view.container.querySelector('a')).toBeNull();
    view.rerender(streamed(text, false));
    expect(view.container.querySelector('a')).toHaveAttribute('href', 'https://example.com/a');
  });

  it('redraws a streaming tail in an animation frame, at most every 50 ms, and always ends on the latest text', () => {
    vi.useFakeTimers();
    try {
      const view = render(streamed('开', true, 50));
      const shown = () => view.container.textContent;
      act(() => vi.advanceTimersByTime(100));
      view.rerender(streamed('开始', true, 50));
      // Due at once, the redraw still waits for the frame, where it joins the frame's other updates.
      act(() => vi.advanceTimersByTime(0));
      expect(shown()).toBe('开');
      act(() => vi.advanceTimersToNextFrame());
      expect(shown()).toBe('开始');
      view.rerender(streamed('开始写', true, 50));
      act(() => vi.advanceTimersByTime(20));
      view.rerender(streamed('开始写作', true, 50));
      act(() => vi.advanceTimersByTime(20));
      expect(shown()).toBe('开始');
      act(() => vi.advanceTimersByTime(10));
      act(() => vi.advanceTimersToNextFrame());
      expect(shown()).toBe('开始写作');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a text that streams again starts from its newest text, never an older throttled one', () => {
    vi.useFakeTimers();
    try {
      const view = render(streamed('开', true, 50));
      act(() => vi.advanceTimersByTime(100));
      view.rerender(streamed('开始写作', true, 50));
      view.rerender(streamed('开始写作完了', false, 50));
      view.rerender(streamed('开始写作完了', true, 50));
      expect(view.container.textContent).toBe('开始写作完了');
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the shared components: no raw HTML, links through the opener', () => {
    const view = render(streamed('<script>window.x = 1</script>\n\n[链接](https://example.com)\n\n尾'));
    expect(view.container.querySelector('script')).toBeNull();
    expect(view.container.querySelector('a')).toHaveAttribute('rel', 'noreferrer noopener');
  });

  describe('long and hostile text', () => {
    const items = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `- 条目${from + i}`).join('\n');

    it('a read that only grows the text past the limits parses nothing', async () => {
      const head = '# 标题\n\n正文\n\n';
      const view = render(streamed(`${head}${'雾'.repeat(markdownLimits.chars)}`));
      await untilDrawn();
      const before = streamedBlockStats.parses;
      view.rerender(streamed(`${head}${'雾'.repeat(markdownLimits.chars + 5000)}`));
      await untilDrawn();
      expect(streamedBlockStats.parses).toBe(before);
      expect(view.container.querySelector('h1')).toHaveTextContent('标题');
    });

    it('each read of a growing list parses one chunk at most, however long the list grows', async () => {
      const view = render(streamed(''));
      let text = '';
      const parsed: number[] = [];
      for (let read = 0; read < 10; read += 1) {
        text += `${read ? '\n' : ''}${items(300, read * 300)}`;
        const before = streamedBlockStats.chars;
        view.rerender(streamed(text));
        await untilDrawn();
        parsed.push(streamedBlockStats.chars - before);
      }
      const longest = Math.max(...boundMarkdown(text).chunks.map((c) => c.length));
      expect(longest).toBeLessThan(text.length / 5);
      for (const chars of parsed) expect(chars).toBeLessThanOrEqual(longest);
      expect(view.container.querySelectorAll('li')).toHaveLength(3000);
    }, 60_000);

    it('a long settled text draws one chunk at once and the others frame by frame, in order', async () => {
      const text = items(3000);
      const { container } = render(<MarkdownView>{text}</MarkdownView>);
      const first = container.querySelectorAll('li').length;
      expect(first).toBeGreaterThan(0);
      expect(first).toBeLessThanOrEqual(markdownLimits.chunkCost);
      await untilDrawn();
      const all = [...container.querySelectorAll('li')].map((li) => li.textContent);
      expect(all).toEqual(text.split('\n').map((line) => line.slice(2)));
    }, 60_000);

    it('several long texts on one page draw one step per frame between them, each in turn', async () => {
      const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
      // Three replies: long lists (chunks) and one past the limits (pieces of the plain rest).
      const texts = [items(600), items(600, 1000), `${items(10)}\n\n${'雾\n'.repeat(markdownLimits.chars)}`];
      const { container } = render(
        <>
          {texts.map((t, i) => (
            <div key={i} data-view={i}>
              <MarkdownView>{t}</MarkdownView>
            </div>
          ))}
        </>,
      );
      const steps = () =>
        [...container.querySelectorAll('[data-view]')].map((v) => {
          const lists = v.querySelectorAll(':scope ul').length;
          return lists + v.querySelectorAll('.md-rest-piece').length + (v.querySelector('.md-rest-hidden') ? 1 : 0);
        });
      let before = steps();
      expect(before).toEqual([1, 1, 1]); // each one's first at once
      const views = new Set<number>();
      for (let frame = 0; frame < 40; frame += 1) {
        await nextFrame();
        const now = steps();
        const grown = now.map((n, i) => n - before[i]);
        expect(grown.reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(1);
        grown.forEach((g, i) => g && views.add(i));
        before = now;
      }
      expect([...views].sort()).toEqual([0, 1, 2]);
      await untilDrawn();
      expect(container.querySelectorAll('li')).toHaveLength(1210);
      expect(container.querySelector('.md-rest-hidden')).not.toBeNull();
    }, 60_000);

    it('when the stream ends, its finished chunks keep their elements', async () => {
      const text = Array.from({ length: 1200 }, (_, i) => `段落${i}`).join('\n\n');
      const view = render(streamed(text));
      await untilDrawn();
      const first = view.container.querySelector('p');
      view.rerender(streamed(text, false));
      await untilDrawn();
      expect(view.container.querySelector('p')).toBe(first);
      expect(view.container.querySelectorAll('p')).toHaveLength(1200);
    }, 60_000);

    it('a streamed text cut at the limits draws its last chunk as final: never split, kept as the stream ends', async () => {
      // A list and one paragraph too long to be cut into chunks: both go past the limits.
      for (const head of [items(markdownLimits.lines + 10), '行\n'.repeat(3 * markdownLimits.chunkCost)]) {
        const text = `${head}\n尾`;
        const before = streamedBlockStats.parses;
        const view = render(streamed(text));
        await untilDrawn();
        view.rerender(streamed(`${text}${'雾'.repeat(100)}`));
        await untilDrawn();
        expect(streamedBlockStats.parses).toBe(before);
        const last = [...view.container.querySelectorAll('li, p')].at(-1);
        view.rerender(streamed(`${text}${'雾'.repeat(100)}`, false));
        await untilDrawn();
        expect([...view.container.querySelectorAll('li, p')].at(-1)).toBe(last);
        expect(view.container.querySelector('.md-rest')).toHaveTextContent(/尾雾+$/);
        view.unmount();
      }
    }, 60_000);

    it('another text in the same place starts drawing again from its first chunk', async () => {
      const view = render(<MarkdownView>{items(3000)}</MarkdownView>);
      await untilDrawn();
      view.rerender(<MarkdownView>{items(3000, 5000)}</MarkdownView>);
      expect(view.container.querySelectorAll('li').length).toBeLessThanOrEqual(markdownLimits.chunkCost);
      await untilDrawn();
      expect(view.container.querySelectorAll('li')).toHaveLength(3000);
    }, 60_000);
  });
});

