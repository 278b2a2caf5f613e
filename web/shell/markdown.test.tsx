import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeHost, type FakeHost } from './testing/serviceHost';
import { MarkdownView } from './markdown';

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
