import { invoke } from './bridge';
import { cutEnd } from './textCut';

// Page side of the host's key-value store plugin. A store file is opened once by its path relative to the
// application data directory; the host answers a resource id that every later call names.

export interface StoreOptions {
  defaults?: Record<string, unknown>;
  /** Milliseconds after a change at which the host writes the file; absent: only on save and at exit. */
  autoSave?: number | boolean;
}

export interface KeyValueStore {
  readonly path: string;
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  /**
   * Stores the value whose JSON text `json` is, or the join of its parts (the file holds the same as after `set`
   * of that value), sent in pieces: one call carrying megabytes held the window while it crossed to the host.
   */
  setJson(key: string, json: string | readonly string[]): Promise<void>;
  /** The value's JSON text, read in pieces as `setJson` writes them; undefined for an absent key. */
  getJson(key: string): Promise<string | undefined>;
  /**
   * The value, read in pieces: its array member `member` (a long list) a piece of elements at a time, each element
   * crossing the bridge as JSON once; a value with no such list comes whole. Undefined for an absent key.
   */
  getList<T = unknown>(key: string, member: string): Promise<T | undefined>;
  delete(key: string): Promise<boolean>;
  has(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  entries<T = unknown>(): Promise<Array<[string, T]>>;
  clear(): Promise<void>;
  save(): Promise<void>;
}

/** UTF-16 units of JSON text per call of `setJson`, and UTF-8 bytes per call of `getJson` and `getList`. */
export const WRITE_PIECE_CHARS = 512 * 1024;
export const READ_PIECE_BYTES = 2 * 1024 * 1024;
// Outlives the account: read numbers only grow.
let nextRead = 0;
// Each read in pieces names itself, so that two reads of one key never mix their pieces.
const readName = () => `${Date.now().toString(36)}-${(nextRead++).toString(36)}`;

interface ListPiece {
  exists: boolean;
  /** The value without its list (the whole value when it has none); in the first piece only. */
  value: unknown;
  items: unknown[] | null;
  next: number | null;
}

export async function load(path: string, options: StoreOptions = {}): Promise<KeyValueStore> {
  const rid = await invoke<number>('plugin:store|load', { path, options });
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:store|${command}`, { rid, ...args });
  return {
    path,
    async get<T>(key: string) {
      // The answer tells a stored null from an absent key.
      const answer = await call<{ exists: boolean; value: T }>('get', { key });
      return answer.exists ? answer.value : undefined;
    },
    async set(key, value) {
      await call('set', { key, value });
    },
    async setJson(key, json) {
      // Parts are gathered into pieces without joining the whole text first.
      let piece = 0;
      let held: string[] = [];
      let size = 0;
      const send = async (more: boolean) => {
        const text = held.join('');
        held = [];
        size = 0;
        await call('set', { key, json: text, piece: piece++, more });
      };
      for (const part of typeof json === 'string' ? [json] : json) {
        let at = 0;
        while (part.length - at > WRITE_PIECE_CHARS - size) {
          // A piece never ends between the two halves of a character.
          const end = cutEnd(part, at + WRITE_PIECE_CHARS - size);
          held.push(part.slice(at, end));
          at = end;
          await send(true);
        }
        if (at < part.length) {
          held.push(at === 0 ? part : part.slice(at));
          size += part.length - at;
        }
      }
      await send(false);
    },
    async getJson(key) {
      const read = readName();
      const pieces: string[] = [];
      for (let from: number | null = 0; from !== null; ) {
        const answer: { exists: boolean; text: string; next: number | null } = await call('get', { key, from, bytes: READ_PIECE_BYTES, read });
        if (!answer.exists) return undefined;
        pieces.push(answer.text);
        from = answer.next;
      }
      return pieces.join('');
    },
    async getList<T>(key: string, member: string) {
      const read = readName();
      let value: unknown;
      const items: unknown[] = [];
      for (let from: number | null = 0; from !== null; ) {
        const answer: ListPiece = await call('get', { key, items: member, from, bytes: READ_PIECE_BYTES, read });
        if (!answer.exists) return undefined;
        if (from === 0) value = answer.value;
        if (answer.items === null) return value as T;
        for (const item of answer.items) items.push(item);
        from = answer.next;
      }
      return { ...(value as object), [member]: items } as T;
    },
    delete: (key) => call<boolean>('delete', { key }),
    has: (key) => call<boolean>('has', { key }),
    keys: () => call<string[]>('keys'),
    entries: <T>() => call<Array<[string, T]>>('entries'),
    async clear() {
      await call('clear');
    },
    async save() {
      await call('save');
    },
  };
}
