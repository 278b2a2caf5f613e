import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holdRoute, installFakeHost, json, type FakeHost } from '../core/testing/serviceHost';
import type { WritingStyle } from '../core/types';
import { useWritingStyleStore } from './useWritingStyleStore';

let host: FakeHost;
const store = () => useWritingStyleStore.getState();
const style = (id: string, name = id.toUpperCase()): WritingStyle => ({ style_id: id, name, content: `# ${name}` });

beforeEach(() => {
  host = installFakeHost();
  store().clear();
});
afterEach(() => host.uninstall());

const held = (method: string, path: string) => holdRoute(host, method, path);

describe('useWritingStyleStore', () => {
  it('of two reads only the second applies, also when the first answers last', async () => {
    const waits = held('GET', '/api/writing-styles');
    const first = store().load();
    const second = store().load();
    await vi.waitFor(() => expect(waits).toHaveLength(2));
    waits[1].resolve(json(200, [style('b')]));
    await second;
    expect(store()).toMatchObject({ assets: [style('b')], loaded: true, loading: false });
    waits[0].resolve(json(200, [style('a')]));
    await first;
    expect(store()).toMatchObject({ assets: [style('b')], loading: false });
  });

  it('a rename finishing during a read drops the read and keeps the new name', async () => {
    useWritingStyleStore.setState({ assets: [style('a'), style('b')], loaded: true });
    const waits = held('GET', '/api/writing-styles');
    host.route('PATCH', '/api/writing-styles/a', json(200, style('a', '新名')));
    const read = store().load();
    await vi.waitFor(() => expect(waits).toHaveLength(1));
    expect(store().loading).toBe(true);
    await expect(store().rename('a', '新名')).resolves.toBe(true);
    expect(store().loading).toBe(false);
    waits[0].resolve(json(200, [style('a'), style('b')]));
    await read;
    expect(store().assets.map((s) => s.name)).toEqual(['新名', 'B']);
  });

  // The service renamed it: the name asked for stands in for a style the answer does not carry.
  it.each([
    ['no style', null],
    ['a style without its name', { style_id: 'a' }],
    ['another style', style('b', '别的')],
  ])('a rename answered with %s keeps the entry under the name asked for', async (_case, answer) => {
    useWritingStyleStore.setState({ assets: [style('a'), style('b')], loaded: true });
    host.route('PATCH', '/api/writing-styles/a', json(200, answer));
    await expect(store().rename('a', '新名')).resolves.toBe(true);
    expect(store().assets).toEqual([{ style_id: 'a', name: '新名', content: '# A' }, style('b')]);
  });

  it('a save over a target moves it first; a new one goes first and leaves out the target', async () => {
    useWritingStyleStore.setState({ assets: [style('a'), style('b'), style('c')], error: 'old', loaded: false });
    host.route('POST', '/api/workspaces/ws1/writing-style/save', (request) => {
      const body = request.body as { name: string; target_style_id?: string };
      return json(200, style(body.target_style_id ?? 'n', body.name));
    });
    await expect(store().save('ws1', '覆盖', 'b')).resolves.toEqual(style('b', '覆盖'));
    expect(store()).toMatchObject({ assets: [style('b', '覆盖'), style('a'), style('c')], loaded: true, error: '' });
    await store().save('ws1', '新的');
    expect(store().assets.map((s) => s.style_id)).toEqual(['n', 'b', 'a', 'c']);
    expect(host.requests.at(-1)!.body).toEqual({ name: '新的' });
  });

  // The service saved it: a library read again stands in for a saved style the answer does not carry.
  it.each([
    ['no style', null],
    ['a style without its id', { name: '新的', content: '# 新的' }],
    ['an id that is no text', { style_id: 7, name: '新的', content: '# 新的' }],
  ])('a save answered with %s reads the library again and lists only what it holds', async (_case, answer) => {
    useWritingStyleStore.setState({ assets: [style('a')], loaded: true });
    host.route('POST', '/api/workspaces/ws1/writing-style/save', json(200, answer));
    host.route('GET', '/api/writing-styles', json(200, [style('n', '新的'), style('a')]));
    await expect(store().save('ws1', '新的')).resolves.toBeTruthy();
    await vi.waitFor(() => expect(store().loading).toBe(false));
    expect(host.requests.map((r) => r.method)).toEqual(['POST', 'GET']);
    expect(store()).toMatchObject({ assets: [style('n', '新的'), style('a')], loaded: true, error: '' });
  });

  it('a clear while a save, a rename or a delete runs: they report the change of account and change nothing', async () => {
    useWritingStyleStore.setState({ assets: [style('a')], loaded: true });
    const saves = held('POST', '/api/workspaces/ws1/writing-style/save');
    const renames = held('PATCH', '/api/writing-styles/a');
    const deletes = held('DELETE', '/api/writing-styles/a');
    const saving = store().save('ws1', '新', undefined);
    const renaming = store().rename('a', '新');
    const removing = store().remove('a');
    await vi.waitFor(() => expect(host.requests).toHaveLength(3));
    store().clear();
    saves[0].resolve(json(200, style('n')));
    renames[0].resolve(json(200, style('a', '新')));
    deletes[0].resolve(json(200, { ok: true }));
    await expect(saving).resolves.toBeNull();
    await expect(renaming).resolves.toBe(false);
    await expect(removing).resolves.toBe(false);
    expect(store()).toMatchObject({ assets: [], loaded: false, loading: false, error: '' });
  });

  it.each([
    ['a plain-text failure', () => host.failNext('http_request', '连接失败: refused'), '文风加载失败。'],
    ['a service detail', () => host.route('GET', '/api/writing-styles', json(503, { detail: '维护中' })), '维护中'],
  ])('%s is recorded and rejects: %s', async (_case, arrange, shown) => {
    arrange();
    await expect(store().load()).rejects.toBeDefined();
    expect(store()).toMatchObject({ error: shown, loading: false, loaded: false });
  });
});
