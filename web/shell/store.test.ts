import { afterEach, beforeEach, expect, it } from 'vitest';
import { load } from './store';
import { installFakeHost, type FakeHost } from './testing/serviceHost';

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => host.uninstall());

it.each([
  ['a record', (value: unknown, exists: boolean) => ({ exists, value })],
  ['a pair', (value: unknown, exists: boolean) => [value, exists]],
])('get reads the answer as %s: a stored null stays null, an absent key is undefined', async (_form, answer) => {
  const stored = new Map<string, unknown>([['kept', null], ['last', { workspaceId: 'w1' }]]);
  host.command('plugin:store|get', (args) => answer(stored.get(args.key as string) ?? null, stored.has(args.key as string)));
  const store = await load('sessions/amy.store');
  expect([await store.get('kept'), await store.get('last'), await store.get('gone')]).toEqual([null, { workspaceId: 'w1' }, undefined]);
});
