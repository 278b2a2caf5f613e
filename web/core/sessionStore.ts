import { load, type KeyValueStore } from './store';

// The per-user store file: "sessions/" + the URI-encoded user name + ".store". Nothing here ever reports an
// error: a read that fails answers as if nothing were stored, a write that fails is dropped.

/** The stage a thread belongs to; stored per user under "stageMeta:<workspace>:<thread>". */
export interface StageBinding {
  stage: string;
  sourceStage?: string;
  boundAt: string;
}

export interface LastSelection {
  workspaceId: string;
  threadId: string;
}

type UsernameAccessor = () => string | null | undefined;

const LAST_SELECTION_KEY = '__last__';
const STORE_OPTIONS = { defaults: {}, autoSave: 100 };

// Outlive the account: the file is each user's own (named by the accessor), and what is open or read ahead is held by
// its path.
let getUsername: UsernameAccessor = () => null;
let opened: { path: string; store: Promise<KeyValueStore>; raw: Promise<KeyValueStore> } | null = null;

// One thread's cache entry read ahead (the thread a start will open, read while its book loads): the next read
// of that entry takes it; a change of the entry, another user or a while unused drops it.
const READ_AHEAD_KEPT_MS = 10_000;
// Outlives the account: held with its file's path, which names the user.
let readAhead: { path: string; key: string; value: Promise<unknown> } | null = null;

/** The list member of a message cache entry, read element by element. */
export const MESSAGE_CACHE_LIST = 'messages';

export function configureSessionStore(accessors: { getUsername: UsernameAccessor }): void {
  getUsername = accessors.getUsername;
  opened = null;
  readAhead = null;
}

function withReadAhead(store: KeyValueStore): KeyValueStore {
  const drop = (key?: string) => {
    if (readAhead?.path === store.path && (key === undefined || readAhead.key === key)) readAhead = null;
  };
  return {
    ...store,
    getList<T>(key: string, member: string) {
      const held = readAhead;
      if (held?.path !== store.path || held.key !== key || member !== MESSAGE_CACHE_LIST) return store.getList<T>(key, member);
      readAhead = null;
      return held.value as Promise<T | undefined>;
    },
    set(key, value) {
      drop(key);
      return store.set(key, value);
    },
    setJson(key, json) {
      drop(key);
      return store.setJson(key, json);
    },
    delete(key) {
      drop(key);
      return store.delete(key);
    },
    clear() {
      drop();
      return store.clear();
    },
  };
}

export function sessionStorePath(): string | null {
  const username = getUsername();
  if (!username) return null;
  return `sessions/${encodeURIComponent(username)}.store`;
}

/** The open store of the signed-in user; a different user's path replaces the one held. */
export function openSessionStore(): Promise<KeyValueStore> | null {
  const path = sessionStorePath();
  if (path === null) return null;
  if (!opened || opened.path !== path) {
    const raw = load(path, STORE_OPTIONS);
    const entry = { path, raw, store: raw.then(withReadAhead) };
    opened = entry;
    // A failed open is forgotten, so a brief failure costs one operation and the next use opens again.
    entry.store.catch(() => {
      if (opened === entry) opened = null;
    });
  }
  return opened.store;
}

export const messageCacheKey = (workspaceId: string, threadId: string) => `msg:${workspaceId}:${threadId}`;

/** Starts reading a thread's cached messages for the read that will ask for them. */
export function readMessageCacheAhead(workspaceId: string, threadId: string): void {
  const path = sessionStorePath();
  if (path === null || !openSessionStore() || !opened) return;
  const key = messageCacheKey(workspaceId, threadId);
  const value = opened.raw.then((store) => store.getList(key, MESSAGE_CACHE_LIST));
  value.catch(() => undefined);
  const entry = { path, key, value };
  readAhead = entry;
  setTimeout(() => {
    if (readAhead === entry) readAhead = null;
  }, READ_AHEAD_KEPT_MS);
}

/** Drops a read ahead of another thread than this one: what it holds would only take memory. */
export function keepMessageCacheReadAheadOf(workspaceId: string, threadId: string): void {
  if (readAhead && readAhead.key !== messageCacheKey(workspaceId, threadId)) readAhead = null;
}
export const stageMetaKey = (workspaceId: string, threadId: string) => `stageMeta:${workspaceId}:${threadId}`;

/** The store of the user whose file is `path`; null when another user (or none) is signed in now. */
export function openSessionStoreAt(path: string): Promise<KeyValueStore> | null {
  return sessionStorePath() === path ? openSessionStore() : null;
}

// Message cache writes and cache deletions run one after another on this chain, so a deletion is never
// overtaken by a write of the entry it removes.
// Outlives the account: a write ends in the file of the user it was made for.
let writeChain: Promise<void> = Promise.resolve();

/** Appends a step to the write chain; answers when it has ended. A failing step is dropped. */
export function onWriteChain(step: () => Promise<void>): Promise<void> {
  const next = writeChain.then(step).catch(() => undefined);
  writeChain = next;
  return next;
}

/** The end of every step queued so far. */
export function writeChainEnd(): Promise<void> {
  return writeChain;
}

type CacheDeletionListener = (workspaceId: string, threadId: string | null) => void;
// Outlives the account: the modules told of cache deletions.
const deletionListeners = new Set<CacheDeletionListener>();

/** Told synchronously when a thread's (or, with a null thread, a workspace's) cache is deleted. */
export function onCacheDeletion(listener: CacheDeletionListener): () => void {
  deletionListeners.add(listener);
  return () => void deletionListeners.delete(listener);
}

async function withStore(action: (store: KeyValueStore) => Promise<void>): Promise<void> {
  try {
    const store = openSessionStore();
    if (store) await action(await store);
  } catch {
    // Dropped by design: the per-user file is a convenience, never a reason to interrupt the user.
  }
}

export function saveStageBinding(workspaceId: string, threadId: string, binding: StageBinding): Promise<void> {
  return withStore(async (store) => {
    await store.set(stageMetaKey(workspaceId, threadId), binding);
    await store.save();
  });
}

/**
 * The stage bindings of a workspace's threads, by thread id; a value without text `stage` and `boundAt` is skipped.
 * Only the bindings' own values are read: the file's entries hold every cached thread too (megabytes for long
 * replies), and reading them all at once held the window when a book opened.
 */
export async function loadStageBindings(workspaceId: string): Promise<Record<string, StageBinding>> {
  const bindings: Record<string, StageBinding> = {};
  const prefix = `stageMeta:${workspaceId}:`;
  try {
    const pending = openSessionStore();
    if (!pending) return bindings;
    const store = await pending;
    const keys = (await store.keys()).filter((key) => key.startsWith(prefix));
    const values = await Promise.all(keys.map((key) => store.get<unknown>(key)));
    for (const [i, key] of keys.entries()) {
      const value = values[i];
      if (typeof value !== 'object' || value === null) continue;
      const { stage, sourceStage, boundAt } = value as Record<string, unknown>;
      if (typeof stage !== 'string' || typeof boundAt !== 'string') continue;
      const binding: StageBinding = { stage, boundAt };
      if (typeof sourceStage === 'string') binding.sourceStage = sourceStage;
      bindings[key.slice(prefix.length)] = binding;
    }
  } catch {
    // What was collected before the failure stands.
  }
  return bindings;
}

export async function loadLastSelection(): Promise<LastSelection | null> {
  try {
    const pending = openSessionStore();
    if (!pending) return null;
    const value = await (await pending).get<unknown>(LAST_SELECTION_KEY);
    if (typeof value !== 'object' || value === null) return null;
    const { workspaceId, threadId } = value as Record<string, unknown>;
    if (typeof workspaceId !== 'string' || typeof threadId !== 'string' || !workspaceId || !threadId) return null;
    return { workspaceId, threadId };
  } catch {
    return null;
  }
}

export function saveLastSelection(workspaceId: string, threadId: string): Promise<void> {
  return withStore(async (store) => {
    await store.set(LAST_SELECTION_KEY, { workspaceId, threadId });
    await store.save();
  });
}

export function deleteThreadCache(workspaceId: string, threadId: string): Promise<void> {
  for (const listener of deletionListeners) listener(workspaceId, threadId);
  return onWriteChain(() =>
    withStore(async (store) => {
      await store.delete(messageCacheKey(workspaceId, threadId));
      await store.delete(stageMetaKey(workspaceId, threadId));
      await store.save();
    }),
  );
}

export function deleteWorkspaceCache(workspaceId: string): Promise<void> {
  for (const listener of deletionListeners) listener(workspaceId, null);
  // The prefix ends with the separator, so workspace "w1" leaves the entries of "w10" alone.
  const prefixes = [`msg:${workspaceId}:`, `stageMeta:${workspaceId}:`, draftKey(workspaceId, '')];
  return onWriteChain(() =>
    withStore(async (store) => {
      for (const key of await store.keys()) {
        if (prefixes.some((prefix) => key.startsWith(prefix))) await store.delete(key);
      }
      await store.save();
    }),
  );
}

// Unsaved chapter edits ("draft:" + workspace + ":" + chapter), so no edit is lost to a change of chapter, a
// failed save or a restart. Draft operations run one after another, so a read sees every earlier write and a
// removal never lands before the write it follows.

export interface ChapterDraft {
  markdown: string;
  /** The service's text the edit started from; null for a draft written before this was kept. */
  base: string | null;
  savedAt: string;
}

export const draftKey = (workspaceId: string, chapter: number | string) => `draft:${workspaceId}:${chapter}`;

// Outlives the account: a draft's write ends in the file of the user it was made for.
let draftChain: Promise<unknown> = Promise.resolve();

/**
 * Queues a draft operation on the file of the user signed in now, even when the step runs after that account
 * ended (the edit left at a sign-out); with nobody signed in it answers `fallback`.
 */
function onDraftChain<T>(step: (store: KeyValueStore) => Promise<T>, fallback: T): Promise<T> {
  const pending = openSessionStore();
  if (!pending) return Promise.resolve(fallback);
  const run = draftChain.then(async () => step(await pending)).catch(() => fallback);
  draftChain = run;
  return run;
}

export function loadDraft(workspaceId: string, chapter: number): Promise<ChapterDraft | null> {
  return onDraftChain(async (store) => {
    const value = await store.get<unknown>(draftKey(workspaceId, chapter));
    if (typeof value !== 'object' || value === null) return null;
    const { markdown, base, savedAt } = value as Record<string, unknown>;
    if (typeof markdown !== 'string') return null;
    return { markdown, base: typeof base === 'string' ? base : null, savedAt: typeof savedAt === 'string' ? savedAt : '' };
  }, null);
}

export function saveDraft(workspaceId: string, chapter: number, markdown: string, base: string): Promise<void> {
  const draft: ChapterDraft = { markdown, base, savedAt: new Date().toISOString() };
  return onDraftChain(async (store) => {
    await store.set(draftKey(workspaceId, chapter), draft);
    await store.save();
  }, undefined);
}

/** Removes the chapter's draft; with onlyIf, only while the draft still holds that text. */
export function deleteDraft(workspaceId: string, chapter: number, onlyIf?: string): Promise<void> {
  return onDraftChain(async (store) => {
    const key = draftKey(workspaceId, chapter);
    if (onlyIf !== undefined) {
      const value = await store.get<ChapterDraft>(key);
      if (value?.markdown !== onlyIf) return;
    }
    if (await store.delete(key)) await store.save();
  }, undefined);
}
