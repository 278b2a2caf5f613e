// Live rows (the newer form) and thought segments (the older form) of a reply. Every operation returns a new
// list, or the very list it was given when it ignores the call: callers compare by identity.
import { cutUnits } from '../core/textCut';
import type { ToolCallEntry } from './messages';

export type RowKind = 'reasoning' | 'text' | 'tool' | 'subagent';
export type RowStatus = 'streaming' | 'complete' | 'failed' | 'interrupted';

export interface MessageRow {
  seq: number;
  id: string;
  kind: RowKind;
  status: RowStatus;
  text?: string;
  /** Characters of the text past `text` that were left out (see KEPT_TEXT_CHARS); absent when none were. */
  omitted?: number;
  label?: string;
  toolName?: string;
  subagentType?: string;
  iteration?: number;
  summary?: string;
  startedAt: number;
  endedAt?: number;
}

export interface ThoughtSegment {
  id: number;
  text: string;
  label?: string;
  status: 'streaming' | 'done' | 'interrupted';
  startedAt: number;
  endedAt?: number;
}

export const agentDisplayNames: Readonly<Record<string, string>> = {
  task: '派发任务',
  set_goal: '设定目标',
  record_goal_completion: '记录目标',
  storybuilding: '构思故事',
  'detail-outline': '细纲',
  writing: '正文写作',
  meta: '收尾整理',
};

const ROW_KINDS: readonly string[] = ['reasoning', 'text', 'tool', 'subagent'];

/**
 * Characters of a reply's text the page keeps: no view draws more than its start and the cache keeps its first
 * million characters. A text grown by appending is copied whole whenever it is read, so each delta to a 25 MB
 * reply held the window for up to a second; past this only the count of what was left out grows.
 */
export const KEPT_TEXT_CHARS = 1_000_000;

/** The first `limit` characters of `text` (never half a pair of surrogates), and how many were left out. */
export function keptText(text: string, limit = KEPT_TEXT_CHARS): { text: string; omitted: number } {
  const kept = cutUnits(text, Math.max(0, limit));
  return { text: kept, omitted: text.length - kept.length };
}

/** A kept text and its count of left-out characters, extended by `delta`: what still fits is appended. */
export function extendKept(text: string, omitted: number, delta: string): { text: string; omitted: number } {
  // Once anything was left out, nothing after it is kept: the text stays a prefix of the whole.
  if (omitted > 0) return { text, omitted: omitted + delta.length };
  if (text.length + delta.length <= KEPT_TEXT_CHARS) return { text: text + delta, omitted: 0 };
  const part = keptText(delta, KEPT_TEXT_CHARS - text.length);
  return { text: text + part.text, omitted: part.omitted };
}

/** The row with `text` kept as the page keeps texts, its count set (or dropped when nothing is left out). */
function withKeptText(row: MessageRow, text: string, omitted: number): MessageRow {
  const next: MessageRow = { ...row, text };
  if (omitted > 0) next.omitted = omitted;
  else delete next.omitted;
  return next;
}

// Shared and frozen, so an ignored call on an absent list answers the same value every time.
const EMPTY = Object.freeze([]) as unknown as MessageRow[];

type Data = Record<string, unknown>;
const dataOf = (event: unknown): Data => (event && typeof event === 'object' ? (event as Data) : {});
const text = (d: Data, key: string) => (typeof d[key] === 'string' ? (d[key] as string) : undefined);
const num = (d: Data, key: string) => (typeof d[key] === 'number' ? (d[key] as number) : undefined);

export function applyRowEvent(rows: MessageRow[] | undefined, event: unknown, now = Date.now()): MessageRow[] {
  switch (dataOf(event).op) {
    case 'open':
      return openRow(rows, event, now);
    case 'delta':
      return appendRowDelta(rows, event);
    case 'end':
      return endRow(rows, event, now);
    default:
      return rows ?? EMPTY;
  }
}

export function openRow(rows: MessageRow[] | undefined, event: unknown, now = Date.now()): MessageRow[] {
  const list = rows ?? EMPTY;
  const d = dataOf(event);
  const seq = num(d, 'seq');
  const id = text(d, 'id');
  const kind = text(d, 'kind');
  if (seq === undefined || !Number.isFinite(seq) || !id || kind === undefined || !ROW_KINDS.includes(kind)) return list;
  if (list.some((r) => r.id === id)) return list;
  const row: MessageRow = { seq, id, kind: kind as RowKind, status: 'streaming', startedAt: now };
  const label = text(d, 'label');
  if (label !== undefined) row.label = label;
  const first = text(d, 'text');
  if (first !== undefined) {
    const kept = keptText(first);
    row.text = kept.text;
    if (kept.omitted > 0) row.omitted = kept.omitted;
  }
  const tool = text(d, 'tool');
  if (tool !== undefined) row.toolName = tool;
  const subagentType = text(d, 'subagent_type');
  if (subagentType !== undefined) row.subagentType = subagentType;
  const iteration = num(d, 'iteration');
  if (iteration !== undefined) row.iteration = iteration;
  let at = list.length;
  while (at > 0 && list[at - 1].seq > seq) at -= 1;
  return [...list.slice(0, at), row, ...list.slice(at)];
}

export function appendRowDelta(rows: MessageRow[] | undefined, event: unknown): MessageRow[] {
  const list = rows ?? EMPTY;
  const d = dataOf(event);
  const id = text(d, 'id');
  const delta = text(d, 'text');
  if (id === undefined || delta === undefined) return list;
  const at = list.findIndex((r) => r.id === id);
  if (at < 0) return list;
  const row = list[at];
  if (row.status !== 'streaming' || (row.kind !== 'text' && row.kind !== 'reasoning')) return list;
  const grown = extendKept(row.text ?? '', row.omitted ?? 0, delta);
  const next = list.slice();
  next[at] = withKeptText(row, grown.text, grown.omitted);
  return next;
}

export function endRow(rows: MessageRow[] | undefined, event: unknown, now = Date.now()): MessageRow[] {
  const list = rows ?? EMPTY;
  const d = dataOf(event);
  const id = text(d, 'id');
  const state = text(d, 'state');
  if (id === undefined || (state !== 'complete' && state !== 'failed')) return list;
  const at = list.findIndex((r) => r.id === id);
  if (at < 0 || list[at].status !== 'streaming') return list;
  const final = text(d, 'text');
  const kept = final === undefined ? undefined : keptText(final);
  const row: MessageRow = kept ? withKeptText(list[at], kept.text, kept.omitted) : { ...list[at] };
  row.status = state;
  row.endedAt = now;
  const summary = text(d, 'summary');
  if (summary !== undefined) row.summary = summary;
  const next = list.slice();
  next[at] = row;
  return next;
}

export function closeStreamingRows(rows: MessageRow[] | undefined, status: RowStatus, now = Date.now()): MessageRow[] {
  const list = rows ?? EMPTY;
  if (!list.some((r) => r.status === 'streaming')) return list;
  return list.map((r) => (r.status === 'streaming' ? { ...r, status, endedAt: now } : r));
}

// The joined text of the last list's finished leading rows: a read joins only the rows after them.
// Outlives the account: a memo of a list's text, read again for any other list.
let joinedHead: { rows: MessageRow[]; text: string } = { rows: [], text: '' };

export function joinTextRows(rows: MessageRow[] | undefined): string {
  const list = rows ?? EMPTY;
  let at = 0;
  let text = '';
  // Reuse the cached head while the list still starts with the very same row objects.
  const head = joinedHead.rows;
  while (at < head.length && at < list.length && list[at] === head[at]) at++;
  if (at === head.length && at > 0) text = joinedHead.text;
  else at = 0;
  let finished = at;
  let finishedText = text;
  for (let i = at; i < list.length; i++) {
    const r = list[i];
    if (r.kind === 'text' && r.text) text = text ? `${text}\n\n${r.text}` : r.text;
    if (finished === i && r.status !== 'streaming') {
      finished = i + 1;
      finishedText = text;
    }
  }
  if (finished > head.length || at === 0) joinedHead = { rows: list.slice(0, finished), text: finishedText };
  return text;
}

export function appendAnsweredQuestionRow(rows: MessageRow[] | undefined, question: string, now = Date.now()): MessageRow[] {
  const list = rows ?? EMPTY;
  const seq = list.reduce((max, r) => Math.max(max, r.seq), 0) + 1;
  return [...list, { seq, id: `answered-q-${seq}`, kind: 'text', text: question, status: 'complete', startedAt: now, endedAt: now }];
}

const NO_THOUGHTS = Object.freeze([]) as unknown as ThoughtSegment[];

export function appendThought(
  segments: ThoughtSegment[] | undefined,
  addition: string,
  label: string | undefined,
  now = Date.now(),
): ThoughtSegment[] {
  const list = segments ?? NO_THOUGHTS;
  if (addition === '') return list;
  const last = list[list.length - 1];
  if (last?.status === 'streaming') return [...list.slice(0, -1), { ...last, text: last.text + addition }];
  const segment: ThoughtSegment = { id: last ? last.id + 1 : 1, text: addition, status: 'streaming', startedAt: now };
  if (label !== undefined) segment.label = label;
  return [...list, segment];
}

export function closeThought(
  segments: ThoughtSegment[] | undefined,
  status: 'done' | 'interrupted',
  now = Date.now(),
): ThoughtSegment[] {
  const list = segments ?? NO_THOUGHTS;
  const last = list[list.length - 1];
  if (last?.status !== 'streaming') return list;
  return [...list.slice(0, -1), { ...last, status, endedAt: now }];
}

export function runningToolLabel(tools: ToolCallEntry[] | undefined): string | undefined {
  const running = (tools ?? []).findLast((t) => t.status === 'running');
  if (!running) return undefined;
  const key = running.subagentType ?? running.subagentName ?? running.name;
  if (!key) return undefined;
  return Object.hasOwn(agentDisplayNames, key) ? agentDisplayNames[key] : key;
}
