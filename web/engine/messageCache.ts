// The message cache in the per-user store file: each thread's messages under "msg:<workspace>:<thread>", written
// under the thread (and for the user) they belong to, read back repaired so that nothing looks still running.
import { registerAccountState } from '../core/accountEvents';
import {
  MESSAGE_CACHE_LIST,
  messageCacheKey,
  onCacheDeletion,
  onWriteChain,
  openSessionStore,
  openSessionStoreAt,
  sessionStorePath,
  writeChainEnd,
} from '../core/sessionStore';
import { writeAtPageClose } from '../core/pageClose';
import { appendNote, QUEUED_INTERRUPTED_TEXT } from './eventHandler';
import { hasRealConversation, type ChatMessage } from './messages';
import { normalizeOptions } from './phase';
import { cutEnd } from '../core/textCut';
import { closeStreamingRows, KEPT_TEXT_CHARS, keptText, type MessageRow } from './rows';
import { TEXTS } from './runEndings';
import { useChatStore, type ChatState } from './useChatStore';

export const AWAITING_INPUT_MAX_AGE_MS = 7_200_000;
/** While a run is loading, a thread's cache is written once its messages stayed unchanged this long... */
export const CACHE_SAVE_DEBOUNCE_MS = 1_500;
/** ...and at the latest this long after its oldest unwritten change, so a long run reaches the cache. */
export const CACHE_SAVE_MAX_WAIT_MS = 10_000;

export interface MessageCacheEntry {
  workspaceId: string;
  threadId: string;
  messages: ChatMessage[];
}

type Record_ = Record<string, unknown>;
const isObject = (value: unknown): value is Record_ => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * A billed reply whose stream was cut before the page saw it end: the window closed while it streamed or waited
 * in the queue, or an older page marked it for a resend, which billing on never makes. The service goes on with
 * it; a reply detached, or settled (detached no more), is not one.
 */
function cutOffBilled(m: ChatMessage, asked: boolean): boolean {
  if (m.role !== 'assistant' || m.billingManaged !== true || m.billingDetached !== undefined) return false;
  if (m.status === 'queued') return true;
  if (m.status === 'failed') return m.queuedInterrupted === true;
  return m.status === undefined && !asked;
}

/** A cached list made safe to show, and whether that changed what the list says (a write would keep the repair). */
function sanitize(value: unknown, now: number): { messages: ChatMessage[]; repaired: boolean } {
  if (!Array.isArray(value)) return { messages: [], repaired: false };
  const out: ChatMessage[] = [];
  let repaired = false;
  for (const stored of value) {
    if (!isObject(stored)) {
      repaired = true;
      continue;
    }
    const m = { ...stored } as unknown as ChatMessage;
    if (cutOffBilled(m, m.awaitingInput !== undefined)) {
      // Shown as the page shows a billed reply whose connection was lost, for the billing watch to settle.
      m.content = m.status === 'failed' ? TEXTS.detached : appendNote(m.content, TEXTS.detached);
      delete m.status;
      m.billingDetached = true;
      m.queuedInterrupted = false;
      repaired = true;
    } else if (m.status === 'queued') {
      m.status = 'failed';
      m.queuedInterrupted = true;
      m.content = QUEUED_INTERRUPTED_TEXT;
      repaired = true;
    }
    if (Array.isArray(m.tools) && m.tools.some((t) => t?.status === 'running')) {
      m.tools = m.tools.map((t) => (t?.status === 'running' ? { ...t, status: 'done' } : t));
      repaired = true;
    }
    if (Array.isArray(m.thoughts) && m.thoughts.some((t) => t?.status === 'streaming')) {
      m.thoughts = m.thoughts.map((t) => (t?.status === 'streaming' ? { ...t, status: 'interrupted' } : t));
      repaired = true;
    }
    if (Array.isArray(m.rows)) {
      // A row that is no object (a damaged file) is dropped rather than making the whole thread unreadable.
      const readable = m.rows.every(isObject) ? m.rows : (m.rows.filter(isObject) as unknown as MessageRow[]);
      const rows = closeStreamingRows(readable, 'interrupted', now);
      if (rows !== m.rows) repaired = true;
      m.rows = rows;
    }
    // The phase is worked out again from the message; dropping it changes nothing that needs writing.
    delete m.executionPhase;
    if (m.awaitingInput !== undefined) {
      const askedAt = isObject(m.awaitingInput) && typeof m.awaitingInput.askedAt === 'string' ? Date.parse(m.awaitingInput.askedAt) : NaN;
      if (Number.isNaN(askedAt) || now - askedAt > AWAITING_INPUT_MAX_AGE_MS) {
        delete m.awaitingInput;
        repaired = true;
      }
      // A question card draws only options it can read, whatever an older page wrote (cleaned on every read).
      else m.awaitingInput = { ...m.awaitingInput!, options: normalizeOptions(m.awaitingInput!.options) };
    }
    out.push(m);
  }
  return { messages: out, repaired };
}

/** A cached list made safe to show: nothing in it looks as if a run were still going on. */
export function sanitizeCachedMessages(value: unknown, now: number = Date.now()): ChatMessage[] {
  return sanitize(value, now).messages;
}

// Lists read from the cache that the read left as they were stored: shown as they are, they are not written back
// (a long thread's list is megabytes, sent to the host and written to disk again for nothing).
const readAsStored = new WeakSet<ChatMessage[]>();

/** The stored list as it was written, or null; for the watch, which settles one reply of it. */
async function readCachedList(workspaceId: string, threadId: string): Promise<unknown[] | null> {
  try {
    const pending = openSessionStore();
    if (!pending) return null;
    // In pieces of messages: a long thread's list is megabytes, and one answer carrying it held the window for
    // over a second while it crossed from the host.
    const value = await (await pending).getList(messageCacheKey(workspaceId, threadId), MESSAGE_CACHE_LIST);
    return isObject(value) && Array.isArray(value.messages) ? value.messages : null;
  } catch {
    return null;
  }
}

/** A thread's cached messages, sanitized; null when nothing (or nothing readable) is cached. */
export async function loadCachedMessages(workspaceId: string, threadId: string): Promise<ChatMessage[] | null> {
  if (staleEntries.has(staleKey(sessionStorePath(), workspaceId, threadId))) return null;
  const stored = await readCachedList(workspaceId, threadId);
  if (!stored) return null;
  const { messages, repaired } = sanitize(stored, Date.now());
  if (!repaired) readAsStored.add(messages);
  return messages.length > 0 ? messages : null;
}

// Outlive the account: entries deleted during this page's life are never written again.
const deletedThreads = new Set<string>();
const deletedWorkspaces = new Set<string>();
const isDeleted = (workspaceId: string, threadId: string) =>
  deletedWorkspaces.has(workspaceId) || deletedThreads.has(messageCacheKey(workspaceId, threadId));

interface PendingWrite extends MessageCacheEntry {
  /** The file of the user the change was made for. */
  path: string;
  /** When the oldest change not yet written was made. */
  since: number;
  timer: ReturnType<typeof setTimeout>;
}

// At most one pending write per thread; a flush or a timer takes only its own.
const pending = new Map<string, PendingWrite>();

// Outlives the account: entries a dropped write left older than the thread, by file (each user's own): read from
// the service until written again.
const staleEntries = new Set<string>();
const staleKey = (path: string | null, workspaceId: string, threadId: string) => `${path}\u0000${messageCacheKey(workspaceId, threadId)}`;

function cancelPending(key: string): void {
  const entry = pending.get(key);
  if (!entry) return;
  clearTimeout(entry.timer);
  pending.delete(key);
}

// An ended account's pending writes go with it; what its file holds of those threads is older than the service's.
registerAccountState('message cache: pending writes', () => {
  for (const [key, entry] of pending) {
    staleEntries.add(staleKey(entry.path, entry.workspaceId, entry.threadId));
    cancelPending(key);
  }
});

onCacheDeletion((workspaceId, threadId) => {
  if (threadId === null) {
    deletedWorkspaces.add(workspaceId);
    for (const [key, entry] of pending) if (entry.workspaceId === workspaceId) cancelPending(key);
  } else {
    const key = messageCacheKey(workspaceId, threadId);
    deletedThreads.add(key);
    cancelPending(key);
  }
});

/**
 * Characters of one text (a reply's content, a row's text) the cache keeps. A reply of 25 MB was serialised,
 * handed to the host and written whole on every write of its thread, and read back whole when it opened, each
 * time holding the window for seconds; no drawn view shows more than the start of such a text.
 */
export const CACHED_TEXT_CHARS = KEPT_TEXT_CHARS;

/** A text and its count of left-out characters as the cache keeps them (the same object when nothing is cut). */
function cut<T extends { omitted?: number }>(holder: T, text: string, set: (cut: string) => T): T {
  const kept = keptText(text, CACHED_TEXT_CHARS);
  if (kept.omitted === 0) return holder;
  const next = set(kept.text);
  next.omitted = (holder.omitted ?? 0) + kept.omitted;
  return next;
}

/**
 * A message as the cache keeps it: each text cut to its first CACHED_TEXT_CHARS characters, what was cut counted
 * in its `omitted`; the message itself when no text is longer.
 */
function cachedMessage(m: ChatMessage): ChatMessage {
  const long = m.content.length > CACHED_TEXT_CHARS || !!m.rows?.some((r) => (r.text?.length ?? 0) > CACHED_TEXT_CHARS);
  if (!long) return m;
  const next = cut(m, m.content, (content) => ({ ...m, content }));
  if (m.rows) return { ...next, rows: m.rows.map((r) => (r.text === undefined ? r : cut(r, r.text, (text) => ({ ...r, text })))) };
  return next;
}

/**
 * Characters of a long text (a reply's content, a row's text) escaped in one task when an entry is serialised for
 * a write: a reply of a million characters escaped at once held the window for a few hundred ms.
 */
export const SERIALISED_SLICE_CHARS = 64 * 1024;

// The JSON text of each message as the cache keeps it, in parts, by message object. Messages are never changed in
// place (a change makes a new object), so while a reply streams only the reply is serialised again for a write,
// not the thread's every message.
const messageTexts = new WeakMap<ChatMessage, readonly string[]>();

// Stands for a long text in the message's JSON text while the rest is serialised; unknown to any page before.
const stand = `\u0000${Math.random().toString(36).slice(2)}:`;

/**
 * The JSON text of a kept message, in parts whose join is `JSON.stringify(kept)`: each text longer than a slice
 * escaped a slice per part. A slice never ends between the two halves of a character, and each escapes alone
 * the same as within the whole.
 */
function* keptMessageParts(kept: ChatMessage): Generator<string, void, undefined> {
  const long: string[] = [];
  const mark = (text: unknown) => {
    if (typeof text !== 'string' || text.length <= SERIALISED_SLICE_CHARS) return text;
    long.push(text);
    return `${stand}${long.length - 1}`;
  };
  const skeleton: Record<string, unknown> = { ...kept, content: mark(kept.content) };
  if (Array.isArray(kept.rows))
    skeleton.rows = kept.rows.map((r) => (isObject(r) && typeof r.text === 'string' && r.text.length > SERIALISED_SLICE_CHARS ? { ...r, text: mark(r.text) } : r));
  const json = JSON.stringify(skeleton);
  // Where each long text goes; a stand found other than once (some text holds it) gives the message whole.
  const places = long.map((_, i) => {
    const quoted = JSON.stringify(`${stand}${i}`);
    const at = json.indexOf(quoted);
    return at >= 0 && json.indexOf(quoted, at + 1) < 0 ? { at, end: at + quoted.length, text: long[i] } : null;
  });
  if (places.some((p) => p === null)) {
    yield JSON.stringify(kept);
    return;
  }
  let from = 0;
  for (const { at, end, text } of (places as Array<{ at: number; end: number; text: string }>).sort((a, b) => a.at - b.at)) {
    yield `${json.slice(from, at)}"`;
    for (let start = 0; start < text.length; ) {
      const stop = start + SERIALISED_SLICE_CHARS < text.length ? cutEnd(text, start + SERIALISED_SLICE_CHARS) : text.length;
      yield JSON.stringify(text.slice(start, stop)).slice(1, -1);
      start = stop;
    }
    yield '"';
    from = end;
  }
  yield json.slice(from);
}

/** A break in the parts of an entry: the writer lets the window draw there. */
const PAUSE = Symbol('pause');

/**
 * The parts of a cache entry's JSON text, joined the same as `JSON.stringify({ messages, savedAt })` of the kept
 * list, with a PAUSE after each slice's worth of newly serialised text.
 */
function* entryParts(messages: ChatMessage[], savedAt: string): Generator<string | typeof PAUSE, void, undefined> {
  yield '{"messages":[';
  for (let i = 0; i < messages.length; i++) {
    if (i > 0) yield ',';
    const m = messages[i];
    // A stored list read back raw may hold anything; what is no object is written as it is.
    if (typeof m !== 'object' || m === null) {
      yield JSON.stringify(m) ?? 'null';
      continue;
    }
    const known = messageTexts.get(m);
    if (known) {
      yield* known;
      continue;
    }
    const parts: string[] = [];
    let fresh = 0;
    for (const part of keptMessageParts(cachedMessage(m))) {
      parts.push(part);
      yield part;
      fresh += part.length;
      if (fresh >= SERIALISED_SLICE_CHARS) {
        fresh = 0;
        yield PAUSE;
      }
    }
    messageTexts.set(m, parts);
  }
  yield `],"savedAt":${JSON.stringify(savedAt)}}`;
}

/** The cache entry's JSON text: the same as `JSON.stringify({ messages, savedAt })` of the kept list. */
export function cacheEntryText(messages: ChatMessage[], savedAt: string): string {
  const parts: string[] = [];
  for (const part of entryParts(messages, savedAt)) if (part !== PAUSE) parts.push(part);
  return parts.join('');
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The cache entry's JSON text in parts (joined, `cacheEntryText`), serialised a slice per task. */
export async function cacheEntryParts(messages: ChatMessage[], savedAt: string): Promise<string[]> {
  const parts: string[] = [];
  for (const part of entryParts(messages, savedAt)) {
    if (part === PAUSE) await nextTask();
    else parts.push(part);
  }
  return parts;
}

/** Writes a thread's messages on the write chain, into the store of the user signed in now (or `path`'s). */
export function writeMessageCache(entry: MessageCacheEntry & { path?: string | null }): Promise<void> {
  const path = entry.path ?? sessionStorePath();
  if (path === null) return writeChainEnd();
  const { workspaceId, threadId, messages } = entry;
  return onWriteChain(async () => {
    // A user who signed out meanwhile takes the write with them; the next user's file never gets it.
    const opening = openSessionStoreAt(path);
    if (!opening) staleEntries.add(staleKey(path, workspaceId, threadId));
    if (!opening || isDeleted(workspaceId, threadId)) return;
    const store = await opening;
    const parts = await cacheEntryParts(messages, new Date().toISOString());
    // Set only: the plugin writes the file 100 ms after the change and at exit. The host takes a store's calls one
    // after another, so a save here (the whole file written and synced) held every later write behind the disk,
    // and a page loaded anew meanwhile lost what still waited: a finished reply among it.
    await store.setJson(messageCacheKey(workspaceId, threadId), parts);
    staleEntries.delete(staleKey(path, workspaceId, threadId));
  });
}

function writePending(key: string): Promise<void> {
  const entry = pending.get(key);
  if (!entry) return writeChainEnd();
  cancelPending(key);
  return writeMessageCache(entry);
}

/** Debounced write of a thread's messages (see the two constants). */
export function scheduleMessageCacheSave(workspaceId: string, threadId: string, messages: ChatMessage[]): void {
  const path = sessionStorePath();
  if (path === null || isDeleted(workspaceId, threadId)) return;
  const key = messageCacheKey(workspaceId, threadId);
  const now = Date.now();
  const held = pending.get(key);
  // A change pending for another user could never be written now: it gives way.
  if (held && held.path !== path) staleEntries.add(staleKey(held.path, workspaceId, threadId));
  const since = held && held.path === path ? held.since : now;
  if (held) clearTimeout(held.timer);
  const wait = Math.max(0, Math.min(CACHE_SAVE_DEBOUNCE_MS, since + CACHE_SAVE_MAX_WAIT_MS - now));
  const timer = setTimeout(() => void writePending(key), wait);
  pending.set(key, { workspaceId, threadId, messages, path, since, timer });
}

/** Writes a thread's messages at once, in place of its pending write; other threads' pending writes stay. */
export function flushMessageCache(messages: ChatMessage[], workspaceId: string, threadId: string): Promise<void> {
  cancelPending(messageCacheKey(workspaceId, threadId));
  return writeMessageCache({ workspaceId, threadId, messages });
}

/** Writes every pending write now (the page is going away). */
export function flushPendingMessageCache(): Promise<void> {
  for (const key of [...pending.keys()]) void writePending(key);
  return writeChainEnd();
}

// Outlives the account: the persistence's wiring to the chat store.
let unsubscribe: (() => void) | null = null;

/** Whether a change of messages outside the shown list (a run or a watch in another thread) is written. */
export function messagePersistenceStarted(): boolean {
  return unsubscribe !== null;
}

/**
 * A thread not shown changed its messages (its run or its billing watch went on in the background). While
 * `settled` is false the write is debounced like a shown run's.
 */
export function persistThreadMessages(workspaceId: string, threadId: string, messages: ChatMessage[], settled: boolean): void {
  if (!unsubscribe || !workspaceId || !threadId || !hasRealConversation(messages)) return;
  if (settled) void flushMessageCache(messages, workspaceId, threadId);
  else scheduleMessageCacheSave(workspaceId, threadId, messages);
}

/** Follows the chat store into the cache; once per page. */
export function startMessagePersistence(): void {
  if (unsubscribe) return;
  unsubscribe = useChatStore.subscribe((state: ChatState, previous: ChatState) => {
    const replaced = state.messages !== previous.messages;
    const loadingEnded = previous.loading && !state.loading;
    // The list is written under the thread it belongs to, not whichever thread is active by now.
    const { workspaceId, threadId } = state.messagesOwner;
    // A run in another thread keeps `loading` on: the end of the shown thread's own run writes its finished
    // reply at once all the same, not a debounce later (a reload meanwhile would reopen the partial reply).
    const runEnded = previous.runThreadIds.includes(threadId) && !state.runThreadIds.includes(threadId);
    if (!replaced && !loadingEnded && !runEnded) return;
    if (!hasRealConversation(state.messages) || readAsStored.has(state.messages)) return;
    if (!workspaceId || !threadId) return;
    if (state.loading && !runEnded) scheduleMessageCacheSave(workspaceId, threadId, state.messages);
    else void flushMessageCache(state.messages, workspaceId, threadId);
  });
  writeAtPageClose(flushPendingMessageCache);
}

/** Test seam: forgets the subscription and every pending write. */
export function resetMessagePersistenceForTests(): void {
  unsubscribe?.();
  unsubscribe = null;
  for (const key of [...pending.keys()]) cancelPending(key);
  staleEntries.clear();
  deletedThreads.clear();
  deletedWorkspaces.clear();
}

/** A thread's stored list as written (not sanitized), for settling one of its replies in place. */
export { readCachedList as readStoredMessages };
