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
