import { describe, expect, it } from 'vitest';
import {
  appendAnsweredQuestionRow,
  appendThought,
  applyRowEvent,
  closeStreamingRows,
  closeThought,
  joinTextRows,
  KEPT_TEXT_CHARS,
  runningToolLabel,
  type MessageRow,
  type ThoughtSegment,
} from './rows';
import type { ToolCallEntry } from './messages';

const NOW = 1000;
const row = (id: string, seq: number, more: Partial<MessageRow> = {}): MessageRow => ({ seq, id, kind: 'text', status: 'streaming', startedAt: 1, ...more });

describe('row events', () => {
  const base = [row('a', 1, { text: 'x' }), row('r', 2, { kind: 'reasoning' }), row('t', 3, { kind: 'tool' }), row('done', 4, { status: 'complete', text: 'kept' })];

  it.each<[string, Record<string, unknown>]>([
    ['an open of an id that exists', { op: 'open', seq: 9, id: 'done', kind: 'text' }],
    ['an open whose seq is text', { op: 'open', seq: '5', id: 'n', kind: 'text' }],
    ['an open whose seq is not finite', { op: 'open', seq: Infinity, id: 'n', kind: 'text' }],
    ['an open with an empty id', { op: 'open', seq: 5, id: '', kind: 'text' }],
    ['an open of another kind', { op: 'open', seq: 5, id: 'n', kind: 'image' }],
    ['a delta for a tool row', { op: 'delta', id: 't', text: 'x' }],
    ['a delta for an ended row', { op: 'delta', id: 'done', text: 'x' }],
    ['a delta for no row', { op: 'delta', id: 'zz', text: 'x' }],
    ['a delta without text', { op: 'delta', id: 'a' }],
    ['an end with state interrupted', { op: 'end', id: 'a', state: 'interrupted' }],
    ['an end of an ended row', { op: 'end', id: 'done', state: 'complete', text: 'new' }],
    ['another op', { op: 'close', id: 'a' }],
  ])('%s returns the very list', (_name, event) => {
    expect(applyRowEvent(base, event, NOW)).toBe(base);
  });

  it('keeps the rows in ascending seq, equal seqs in arrival order', () => {
    let rows: MessageRow[] = [];
    for (const [id, seq] of [['a', 5], ['b', 2], ['c', 7], ['d', 2]] as const) rows = applyRowEvent(rows, { op: 'open', id, seq, kind: 'text' }, NOW);
    expect(rows.map((r) => `${r.id}${r.seq}`)).toEqual(['b2', 'd2', 'a5', 'c7']);
  });

  it('opens with the fields the event carries and nothing else', () => {
    const [opened] = applyRowEvent(undefined, { op: 'open', seq: 1, id: 's', kind: 'subagent', subagent_type: 'storybuilding', iteration: 2, tool: 7, label: 'L' }, NOW);
    expect(opened).toEqual({ seq: 1, id: 's', kind: 'subagent', status: 'streaming', startedAt: NOW, subagentType: 'storybuilding', iteration: 2, label: 'L' });
  });

  it.each([
    ['a delta on a text row without text', [row('n', 1)], { op: 'delta', id: 'n', text: '甲' }, { text: '甲', status: 'streaming' }],
    ['a delta appends', [row('n', 1, { text: '甲' })], { op: 'delta', id: 'n', text: '乙' }, { text: '甲乙' }],
    ['an end with text replaces it', [row('n', 1, { text: '甲' })], { op: 'end', id: 'n', state: 'failed', text: '丙', summary: 's' }, { text: '丙', status: 'failed', endedAt: NOW, summary: 's' }],
    ['an end without text keeps it', [row('n', 1, { text: '甲' })], { op: 'end', id: 'n', state: 'complete' }, { text: '甲', status: 'complete', endedAt: NOW }],
  ])('%s', (_name, rows, event, fields) => {
    const next = applyRowEvent(rows, event, NOW);
    expect(next).not.toBe(rows);
    expect(next[0]).toMatchObject(fields);
    expect(rows[0].status).toBe('streaming');
  });

  it('closes only streaming rows, and returns the list itself when none streams', () => {
    const closed = closeStreamingRows(base, 'interrupted', NOW);
    expect(closed.map((r) => r.status)).toEqual(['interrupted', 'interrupted', 'interrupted', 'complete']);
    expect(closed[3]).toBe(base[3]);
    expect(closeStreamingRows(closed, 'failed', NOW)).toBe(closed);
  });

  it('joins the non-empty text rows with a blank line', () => {
    const rows = [row('r', 1, { kind: 'reasoning', text: 'A' }), row('b', 2, { text: 'B' }), row('e', 3, { text: '' }), row('c', 4, { text: 'C' })];
    expect(joinTextRows(rows)).toBe('B\n\nC');
    expect(joinTextRows(undefined)).toBe('');
  });

  it.each([
    [[row('a', 2), row('b', 7)], 8],
    [[], 1],
    [[row('a', -3)], 1],
  ])('an answered question after seqs %# goes last with seq %d', (rows, seq) => {
    const next = appendAnsweredQuestionRow(rows, '主角的性别？', NOW);
    expect(next.at(-1)).toEqual({ seq, id: `answered-q-${seq}`, kind: 'text', text: '主角的性别？', status: 'complete', startedAt: NOW, endedAt: NOW });
  });
});

describe('thoughts', () => {
  const streaming: ThoughtSegment[] = [{ id: 1, text: 'a', label: '构思故事', status: 'streaming', startedAt: 1 }];

  it('empty text returns the same list; streaming text keeps the first label; after a close a new segment opens', () => {
    expect(appendThought(streaming, '', 'x', NOW)).toBe(streaming);
    const grown = appendThought(streaming, 'b', '派发任务', NOW);
    expect(grown).toEqual([{ ...streaming[0], text: 'ab' }]);
    const closed = closeThought(grown, 'done', NOW);
    expect(closed[0]).toMatchObject({ status: 'done', endedAt: NOW });
    expect(closeThought(closed, 'interrupted', NOW)).toBe(closed);
    expect(appendThought(closed, 'c', '派发任务', NOW + 1).at(-1)).toEqual({ id: 2, text: 'c', label: '派发任务', status: 'streaming', startedAt: NOW + 1 });
    expect(appendThought(undefined, 'd', undefined, NOW)).toEqual([{ id: 1, text: 'd', status: 'streaming', startedAt: NOW }]);
  });
});

describe('running tool label', () => {
  const tool = (name: string, status: ToolCallEntry['status'], more: Partial<ToolCallEntry> = {}): ToolCallEntry => ({ key: name, name, status, ...more });
  it.each<[string, ToolCallEntry[], string | undefined]>([
    ['the later of two running entries', [tool('task', 'running'), tool('write_file', 'running')], 'write_file'],
    ['a subagent type from the table', [tool('task', 'running', { subagentType: 'storybuilding', subagentName: 'meta' })], '构思故事'],
    ['a subagent name before the tool name', [tool('task', 'running', { subagentName: 'writing' })], '正文写作'],
    ['a task without subagent fields', [tool('task', 'running')], '派发任务'],
    ['a name the table lacks', [tool('search', 'running')], 'search'],
    ['a key from the object prototype is no entry', [tool('toString', 'running')], 'toString'],
    ['no running entry', [tool('task', 'done')], undefined],
    ['an empty subagent type', [tool('task', 'running', { subagentType: '' })], undefined],
  ])('%s', (_name, tools, label) => {
    expect(runningToolLabel(tools)).toBe(label);
  });
});

describe('joinTextRows across reads', () => {
  const row = (id: string, text: string, status: MessageRow['status'] = 'complete', kind: MessageRow['kind'] = 'text'): MessageRow => ({ seq: 1, id, kind, text, status, startedAt: 0 });

  it('answers the same text whether or not the finished head was joined before', () => {
    const a = row('a', '甲');
    const b = row('b', '思考', 'complete', 'reasoning');
    const first = [a, b, row('c', '乙', 'streaming')];
    expect(joinTextRows(first)).toBe('甲\n\n乙');
    expect(joinTextRows([a, b, row('c', '乙丙', 'streaming')])).toBe('甲\n\n乙丙');
    expect(joinTextRows([a, b, row('c', '乙丙丁'), row('d', '戊', 'streaming')])).toBe('甲\n\n乙丙丁\n\n戊');
    expect(joinTextRows([row('x', '另一条')])).toBe('另一条');
    expect(joinTextRows([a])).toBe('甲');
    expect(joinTextRows([])).toBe('');
  });
});

describe('a text longer than any view draws', () => {
  // A reply of 25 MB arrives in 64 K deltas: the row keeps its first KEPT_TEXT_CHARS characters and counts the
  // rest, so a delta past the limit copies nothing and the note on what is left out still tells the true number.
  const delta = '雨'.repeat(65_536);
  const deltas = 400;

  it('keeps the start of the text and counts the rest; past the limit a delta leaves the text as it is', () => {
    let rows = applyRowEvent([], { op: 'open', seq: 1, id: 'big', kind: 'text' }, NOW);
    let copied = 0;
    for (let i = 0; i < deltas; i += 1) {
      const before = rows[0].text;
      rows = applyRowEvent(rows, { op: 'delta', id: 'big', text: delta }, NOW);
      if (rows[0].text !== before) copied += rows[0].text?.length ?? 0;
    }
    const [big] = rows;
    expect(big.text).toBe(delta.repeat(deltas).slice(0, KEPT_TEXT_CHARS));
    expect(big.omitted).toBe(delta.length * deltas - KEPT_TEXT_CHARS);
    // Only the reads before the limit saw a longer text: at most a limit's worth per delta up to it.
    expect(copied).toBeLessThanOrEqual(KEPT_TEXT_CHARS * Math.ceil(KEPT_TEXT_CHARS / delta.length));
    expect(joinTextRows(rows)).toHaveLength(KEPT_TEXT_CHARS);
  });

  it.each<[string, MessageRow[], Record<string, unknown>, string, number]>([
    ['an open that brings a long text', [], { op: 'open', seq: 1, id: 'a', kind: 'text', text: 'x'.repeat(KEPT_TEXT_CHARS + 7) }, 'x'.repeat(KEPT_TEXT_CHARS), 7],
    ['an end whose final text is long', [row('a', 1, { text: 'y' })], { op: 'end', id: 'a', state: 'complete', text: 'z'.repeat(KEPT_TEXT_CHARS + 3) }, 'z'.repeat(KEPT_TEXT_CHARS), 3],
    // A pair of surrogates across the limit is left out whole, never cut in half.
    ['a delta whose pair of surrogates crosses the limit', [row('a', 1, { text: 'x'.repeat(KEPT_TEXT_CHARS - 1) })], { op: 'delta', id: 'a', text: '𝄞尾' }, 'x'.repeat(KEPT_TEXT_CHARS - 1), 3],
    ['a delta to a row already full', [row('a', 1, { text: 'x'.repeat(KEPT_TEXT_CHARS), omitted: 10 })], { op: 'delta', id: 'a', text: '尾声' }, 'x'.repeat(KEPT_TEXT_CHARS), 12],
  ])('%s', (_name, rows, event, text, omitted) => {
    const [next] = applyRowEvent(rows, event, NOW);
    expect(next.text).toBe(text);
    expect(next.omitted).toBe(omitted);
  });

  it('an end with a short final text keeps it whole and drops the count', () => {
    const [next] = applyRowEvent([row('a', 1, { text: 'x'.repeat(KEPT_TEXT_CHARS), omitted: 10 })], { op: 'end', id: 'a', state: 'complete', text: '短' }, NOW);
    expect(next.text).toBe('短');
    expect(next.omitted).toBeUndefined();
  });
});
