import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { TrashItem } from '../core/types';
import { announceAccountEnded } from '../core/accountEvents';
import { TrashDialog } from './TrashDialog';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
const refresh = vi.hoisted(() => vi.fn(async () => true));
vi.mock('./contentRefresh', () => ({ refreshContent: refresh }));

let host: FakeHost;
beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  refresh.mockClear();
  host = installFakeHost();
});
afterEach(() => host.uninstall());

const TRASH = '/api/workspaces/w1/trash';
const RESTORE = '/api/workspaces/w1/trash/restore';
const item = (n: number, rel: string, kind: string): TrashItem => ({
  trash_rel: `.trash/${n}/${rel}`,
  original_rel: rel,
  kind_label: kind,
  deleted_at: `2026-03-0${n} 09:00`,
});
const ITEMS = [item(2, '章纲/第4章.md', '章纲'), item(1, '主题.md', '题材')];
const dialog = (open = true, workspaceId = 'w1') => <TrashDialog open={open} workspaceId={workspaceId} onClose={vi.fn()} />;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('the list', () => {
  it.each<[string, FakeAnswer | 'host', string]>([
    ['an empty trash', json(200, { items: [] }), '回收站是空的'],
    ['a refusal with a detail', json(500, { detail: '回收站坏了 ' }), '读取回收站失败：回收站坏了 '],
    ['a refusal without a detail', json(503, {}), '读取回收站失败：API returned 503'],
    ['a failed host command', 'host', '读取回收站失败'],
  ])('%s', async (_name, answer, text) => {
    if (answer === 'host') host.failNext('http_request', 'HTTP client 未初始化');
    else host.route('GET', TRASH, answer);
    render(dialog());
    expect(screen.getByText('读取中…')).toHaveClass('trash-empty');
    const shown = await screen.findByText(text, { normalizer: (s) => s });
    expect(shown.classList.contains('trash-error')).toBe(text.startsWith('读取回收站失败'));
    expect(screen.queryByRole('list')).toBeNull();
  });

  it('lists the items in the service order, 题材 read as 主题, and renders nothing while closed', async () => {
    host.route('GET', TRASH, json(200, { items: ITEMS }));
    const view = render(dialog());
    const entries = await screen.findAllByRole('listitem');
    expect(entries.map((e) => e.textContent)).toEqual([
      '章纲/第4章.md章纲 · 2026-03-02 09:00 删除恢复',
      '主题.md主题 · 2026-03-01 09:00 删除恢复',
    ]);
    expect(screen.getByRole('dialog', { name: '回收站' })).toHaveAttribute('aria-modal', 'true');
    view.rerender(dialog(false));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each<[string, unknown]>([
    ['an empty entry', null],
    ['a bare text', '.trash/3/总纲.md'],
  ])('%s in the list is nothing to restore: the other items are listed', async (_name, odd) => {
    host.route('GET', TRASH, json(200, { items: [ITEMS[0], odd, ITEMS[1]] }));
    render(dialog());
    const entries = await screen.findAllByRole('listitem');
    expect(entries.map((e) => e.querySelector('.trash-item-rel')?.textContent)).toEqual(['章纲/第4章.md', '主题.md']);
  });

  // The dialog and its 关闭 stay; the page around it is never taken down.
  it.each<[string, Partial<Record<keyof TrashItem, unknown>>]>([
    ['path', { original_rel: { rel: '主题.md' } }],
    ['kind', { kind_label: { label: '题材' } }],
    ['deletion time', { deleted_at: { at: '2026-03-01' } }],
  ])('an item whose %s cannot be drawn: the list says 回收站无法显示。 and 关闭 still closes', async (_name, odd) => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    host.route('GET', TRASH, json(200, { items: [ITEMS[0], { ...ITEMS[1], ...odd }] }));
    const onClose = vi.fn();
    render(<TrashDialog open workspaceId="w1" onClose={onClose} />);
    const trash = await screen.findByRole('dialog', { name: '回收站' });
    expect(await within(trash).findByRole('alert')).toHaveTextContent('回收站无法显示。');
    await userEvent.click(within(trash).getByRole('button', { name: '关闭' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    quiet.mockRestore();
  });

  it('a list answer after closing is dropped: the next opening waits for its own', async () => {
    const first = deferred<FakeAnswer>();
    const second = deferred<FakeAnswer>();
    const answers = [first, second];
    host.route('GET', TRASH, () => answers.shift()!.promise);
    const view = render(dialog());
    view.rerender(dialog(false));
    view.rerender(dialog());
    first.resolve(json(200, { items: ITEMS }));
    await settle();
    expect(screen.getByText('读取中…')).toBeInTheDocument();
    second.resolve(json(200, { items: [] }));
    expect(await screen.findByText('回收站是空的')).toBeInTheDocument();
  });
});

describe('restoring', () => {
  it('disables every button and 关闭 while it runs; success drops the item and forces a refresh', async () => {
    host.route('GET', TRASH, json(200, { items: ITEMS }));
    const gate = deferred<FakeAnswer>();
    host.route('POST', RESTORE, () => gate.promise);
    render(dialog());
    const [fourth] = await screen.findAllByRole('listitem');
    await userEvent.click(within(fourth).getByRole('button', { name: '恢复' }));
    expect(within(fourth).getByRole('button', { name: '恢复中' })).toBeDisabled();
    expect(screen.getAllByRole('button', { name: /^恢复/ }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(screen.getByRole('button', { name: '关闭' })).toBeDisabled();
    gate.resolve(json(200, { restored: '章纲/第4章.md' }));
    await waitFor(() => expect(screen.getAllByRole('listitem')).toHaveLength(1));
    expect(toast.success).toHaveBeenCalledWith('已恢复「章纲/第4章.md」');
    expect(refresh).toHaveBeenCalledWith('w1', true);
    expect(host.requests.at(-1)?.body).toEqual({ trash_rel: '.trash/2/章纲/第4章.md' });
    expect(screen.getByRole('button', { name: '关闭' })).toBeEnabled();
  });

  // The service restored the item: its former path stands in for one the answer does not name.
  it.each<[string, unknown]>([
    ['no restored path', {}],
    ['a restored path that is not a text', { restored: { rel: '主题.md' } }],
    ['no answer at all', null],
  ])('a restore answered with %s names the former path, drops the item and reads the book again', async (_name, answer) => {
    host.route('GET', TRASH, json(200, { items: ITEMS }));
    host.route('POST', RESTORE, json(200, answer));
    render(dialog());
    const entries = await screen.findAllByRole('listitem');
    await userEvent.click(within(entries[1]).getByRole('button', { name: '恢复' }));
    await waitFor(() => expect(refresh).toHaveBeenCalledWith('w1', true));
    expect(toast.success.mock.calls).toEqual([['已恢复「主题.md」']]);
    expect(toast.error).not.toHaveBeenCalled();
    expect(screen.getAllByRole('listitem').map((e) => within(e).getByText(/\.md$/).textContent)).toEqual(['章纲/第4章.md']);
  });

  it.each<[string, FakeAnswer | 'host', string]>([
    ['a taken path shows the detail unchanged', json(409, { detail: ' 原位已有新文件，请先删除新文件再恢复' }), ' 原位已有新文件，请先删除新文件再恢复'],
    ['a failed host command shows the fallback', 'host', '恢复失败，请重试'],
  ])('%s and keeps the list', async (_name, answer, text) => {
    host.route('GET', TRASH, json(200, { items: ITEMS }));
    render(dialog());
    const entries = await screen.findAllByRole('listitem');
    if (answer === 'host') host.failNext('http_request', 'boom');
    else host.route('POST', RESTORE, answer);
    await userEvent.click(within(entries[1]).getByRole('button', { name: '恢复' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(text));
    expect(screen.getAllByRole('listitem')).toHaveLength(2);
    expect(refresh).not.toHaveBeenCalled();
    expect(within(entries[1]).getByRole('button', { name: '恢复' })).toBeEnabled();
  });

  // The refusal names a book of the account that ended: the next account's pages say nothing of it.
  it('a restore refused after its account ended says nothing', async () => {
    host.route('GET', TRASH, json(200, { items: ITEMS }));
    render(dialog());
    const entries = await screen.findAllByRole('listitem');
    host.route('POST', RESTORE, () => {
      announceAccountEnded();
      return json(404, { detail: 'Not Found: w1' });
    });
    await userEvent.click(within(entries[1]).getByRole('button', { name: '恢复' }));
    await settle();
    expect(host.requests.at(-1)?.path).toBe(RESTORE);
    expect(toast.error).not.toHaveBeenCalled();
  });
});
