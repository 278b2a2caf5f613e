import { afterEach, beforeEach, expect, it } from 'vitest';
import { load, READ_PIECE_BYTES, WRITE_PIECE_CHARS } from './store';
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

it('a value written and read as JSON text goes in pieces that never split a character, and comes back whole', async () => {
  const store = await load('sessions/amy.store');
  // Pieces end where a character's two halves meet (a lone half cannot cross the bridge).
  const lead = '{"messages":[{"content":"'.length;
  const text = JSON.stringify({ messages: [{ content: `${'字'.repeat(WRITE_PIECE_CHARS - 1 - lead)}😀${'尾'.repeat(WRITE_PIECE_CHARS)}` }], savedAt: 't' });
  expect(text.charCodeAt(WRITE_PIECE_CHARS - 1)).toBe('😀'.charCodeAt(0));
  await store.setJson('msg:w:t', text);
  const pieces = host.calls.filter((c) => c.cmd === 'plugin:store|set').map((c) => c.args);
  expect(pieces.map((p) => [p.piece, p.more, (p.json as string).length])).toEqual([
    [0, true, WRITE_PIECE_CHARS - 1],
    [1, true, WRITE_PIECE_CHARS],
    [2, false, text.length - 2 * WRITE_PIECE_CHARS + 1],
  ]);
  expect(await store.getJson('msg:w:t')).toBe(text);
  // Each read names itself, so that two reads of one key never mix their pieces.
  const reads = host.calls.filter((c) => c.cmd === 'plugin:store|get').map((c) => c.args);
  expect(new Set(reads.map((r) => r.read)).size).toBe(1);
  expect(reads.map((r) => r.bytes)).toEqual(reads.map(() => READ_PIECE_BYTES));
  expect(await store.getJson('gone')).toBeUndefined();
});

it('a value written as parts goes in the same pieces as its joined text, parts gathered and cut between characters', async () => {
  const store = await load('sessions/amy.store');
  const head = '{"messages":[{"content":"';
  // An emoji across the first piece's end, a part ending exactly at the second's, and a last piece of small parts.
  const parts = [head, '字'.repeat(WRITE_PIECE_CHARS - 1 - head.length), '😀', '尾'.repeat(WRITE_PIECE_CHARS - 2), '"}', '],"savedAt":"t"}'];
  const text = parts.join('');
  await store.setJson('msg:w:parts', parts);
  await store.setJson('msg:w:text', text);
  const pieces = (key: string) => host.calls.filter((c) => c.cmd === 'plugin:store|set' && c.args.key === key).map((c) => [c.args.piece, c.args.more, c.args.json]);
  expect(pieces('msg:w:parts')).toEqual(pieces('msg:w:text'));
  expect(pieces('msg:w:parts').map(([, , json]) => (json as string).length)).toEqual([WRITE_PIECE_CHARS - 1, WRITE_PIECE_CHARS, text.length - 2 * WRITE_PIECE_CHARS + 1]);
  expect(await store.getJson('msg:w:parts')).toBe(text);
});

it('a list read element by element comes back whole from its pieces; a value with no such list comes as it is', async () => {
  const store = await load('sessions/amy.store');
  // Three pieces of messages, each message a little over a third of a piece long.
  const messages = Array.from({ length: 5 }, (_, i) => ({ role: 'assistant', content: `${i}${'字'.repeat(READ_PIECE_BYTES / 3)}` }));
  await store.set('msg:w:long', { messages, savedAt: 't' });
  expect(await store.getList('msg:w:long', 'messages')).toEqual({ messages, savedAt: 't' });
  const reads = host.calls.filter((c) => c.cmd === 'plugin:store|get').map((c) => c.args);
  expect(reads.map((r) => r.from)).toEqual([0, 2, 4]);
  expect(new Set(reads.map((r) => `${r.read} ${r.items}`)).size).toBe(1);
  for (const value of [{ messages: 'x' }, ['x'], '文', null]) {
    await store.set('msg:w:other', value);
    expect(await store.getList('msg:w:other', 'messages')).toEqual(value);
  }
  await store.set('msg:w:empty', { messages: [] });
  expect(await store.getList('msg:w:empty', 'messages')).toEqual({ messages: [] });
  expect(await store.getList('gone', 'messages')).toBeUndefined();
});
