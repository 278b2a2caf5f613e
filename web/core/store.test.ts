import { afterEach, beforeEach, expect, it } from 'vitest';
import { load } from './store';
import { installFakeHost, type FakeHost } from './testing/serviceHost';

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => host.uninstall());

it('get tells a stored null from an absent key', async () => {
  const stored = new Map<string, unknown>([['kept', null], ['last', { workspaceId: 'w1' }]]);
  host.command('plugin:store|get', (args) => ({
    value: stored.get(args.key as string) ?? null,
    exists: stored.has(args.key as string),
  }));
  const store = await load('sessions/amy.store');
  expect([await store.get('kept'), await store.get('last'), await store.get('gone')]).toEqual([null, { workspaceId: 'w1' }, undefined]);
});

it('getItems gives a list member as its elements\' texts, or the whole value from a host that does not take it apart', async () => {
  const store = await load('sessions/amy.store');
  await store.setJson('msg:w:t', '{"messages":[{"role":"user","content":"写"}],"savedAt":"t"}');
  await store.set('plain', { messages: 'no list' });
  expect(host.calls.at(-2)?.args).toMatchObject({ key: 'msg:w:t', json: '{"messages":[{"role":"user","content":"写"}],"savedAt":"t"}' });
  expect(await store.getItems('msg:w:t', 'messages')).toEqual({ value: { savedAt: 't' }, items: ['{"role":"user","content":"写"}'] });
  expect(await store.getItems('plain', 'messages')).toEqual({ value: { messages: 'no list' }, items: null });
  expect(await store.getItems('gone', 'messages')).toBeUndefined();
  host.command('plugin:store|get', () => ({ exists: true, value: { messages: [1] } }));
  expect(await store.getItems('msg:w:t', 'messages')).toEqual({ value: { messages: [1] }, items: null });
});
