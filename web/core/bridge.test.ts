import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from './bridge';
import { installFakeHost, type FakeHost } from './testing/serviceHost';
import { load } from './store';

let host: FakeHost | undefined;
afterEach(() => host?.uninstall());

describe('bridge', () => {
  it('rejects with a plain text when the page has no host', async () => {
    await expect(invoke('get_server_url')).rejects.toBe('宿主桥不可用');
  });

  it('passes an empty argument object to a command called without one', async () => {
    host = installFakeHost(() => 'http://127.0.0.1:1');
    await expect(invoke('get_server_url')).resolves.toBe('http://127.0.0.1:1');
    expect(host.calls).toEqual([{ cmd: 'get_server_url', args: {} }]);
  });

  it('delivers events until the subscription ends', async () => {
    host = installFakeHost();
    const handler = vi.fn();
    const unlisten = await listen('sse_chunk', handler);
    host.emit('sse_chunk', { stream_id: 's1', chunk: 'a' });
    unlisten();
    host.emit('sse_chunk', { stream_id: 's1', chunk: 'b' });
    expect(handler.mock.calls).toEqual([[{ event: 'sse_chunk', payload: { stream_id: 's1', chunk: 'a' } }]]);
  });
});

describe('key-value store wrapper', () => {
  it('opens by path and names its resource id in every later call', async () => {
    host = installFakeHost((cmd, args) => {
      if (cmd === 'plugin:store|load') return 7;
      if (cmd === 'plugin:store|get') return { exists: args.key === 'stored-null', value: null };
      if (cmd === 'plugin:store|entries') return [['__last__', { ws: 'w1' }]];
      return null;
    });
    const store = await load('sessions/amy.store', { defaults: {}, autoSave: 200 });
    await store.set('__last__', { ws: 'w1' });
    expect(await store.get('stored-null')).toBeNull();
    expect(await store.get('missing')).toBeUndefined();
    expect(await store.entries()).toEqual([['__last__', { ws: 'w1' }]]);
    await store.save();
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:store|load', { path: 'sessions/amy.store', options: { defaults: {}, autoSave: 200 } }],
      ['plugin:store|set', { rid: 7, key: '__last__', value: { ws: 'w1' } }],
      ['plugin:store|get', { rid: 7, key: 'stored-null' }],
      ['plugin:store|get', { rid: 7, key: 'missing' }],
      ['plugin:store|entries', { rid: 7 }],
      ['plugin:store|save', { rid: 7 }],
    ]);
  });

  it('passes the host error text of a failing operation on', async () => {
    host = installFakeHost(() => {
      throw 'store path not allowed';
    });
    await expect(load('../settings.json')).rejects.toBe('store path not allowed');
  });
});
