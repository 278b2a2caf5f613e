import { invoke } from './bridge';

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
  /** Stores the value whose JSON text `json` is; the file holds the same as after `set` of that value. */
  setJson(key: string, json: string): Promise<void>;
  /**
   * The value with its array member `member` taken out and given as the JSON texts of its elements (`items`);
   * `items` is null when the value has no such member (the value then comes whole).
   */
  getItems<T = unknown>(key: string, member: string): Promise<{ value: T; items: string[] | null } | undefined>;
  delete(key: string): Promise<boolean>;
  has(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  entries<T = unknown>(): Promise<Array<[string, T]>>;
  clear(): Promise<void>;
  save(): Promise<void>;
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
      await call('set', { key, json });
    },
    async getItems<T>(key: string, member: string) {
      const answer = await call<{ exists: boolean; value: T; items?: string[] }>('get', { key, items: member });
      return answer.exists ? { value: answer.value, items: Array.isArray(answer.items) ? answer.items : null } : undefined;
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
