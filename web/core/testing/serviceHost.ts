import type { HostEvent, UnlistenFn } from '../bridge';

// The one stand-in for the host's page bridge in Vitest: the key-value store plugin over in-memory files,
// http_request answered by routes that a test declares, events a test emits, and, for tests of the bridge
// itself, a raw handler that answers every command. Only tests import it.

export interface FakeRequest {
  path: string;
  method: string;
  headers: Record<string, string> | null;
  body: unknown;
}

export interface FakeAnswer {
  status: number;
  body?: unknown;
}

type Route = (request: FakeRequest) => FakeAnswer | Promise<FakeAnswer>;

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers (or, by throwing, fails) a command as the host would: its JSON result, or its error text. */
export type HostHandler = (cmd: string, args: Record<string, unknown>) => unknown;

export interface FakeHost {
  /** Store files by path: key to JSON value. */
  files: Map<string, Map<string, unknown>>;
  /** Every http_request, in order. */
  requests: FakeRequest[];
  /** Every command name, in order. */
  commands: string[];
  route(method: string, path: string, answer: FakeAnswer | Route): void;
  /** Makes every call of this command fail with this plain text (a route may also throw a text). */
  failCommand(name: string, text: string): void;
  command(name: string, handler: (args: Record<string, unknown>) => unknown): void;
  uninstall(): void;
  /** Every command with its arguments, in order. */
  calls: HostCall[];
  /** From now on this handler answers every command; routes, files and command handlers stand aside. */
  answer(handler: HostHandler): void;
  /** Makes only the next call of this command fail with this plain text. */
  failNext(name: string, text: string): void;
  /** Delivers an event to every listener of its name. */
  emit(event: string, payload: unknown): void;
}

export function json(status: number, body: unknown): FakeAnswer {
  return { status, body };
}

/** An http_request answer as the host sends it, for a raw handler: a JSON body, or a text as it stands. */
export function httpAnswer(status: number, body: unknown = {}, headers: Record<string, string> = {}) {
  return { status, headers, body: typeof body === 'string' ? body : JSON.stringify(body) };
}

/** Installs the stand-in; with a handler, that handler answers every command (see `answer`). */
export function installFakeHost(handler?: HostHandler): FakeHost {
  const files = new Map<string, Map<string, unknown>>();
  // JSON texts of values arriving in pieces, by key.
  const writing = new Map<string, string>();
  const handles = new Map<number, string>();
  const routes = new Map<string, Route>();
  const failures = new Map<string, string>();
  const extra = new Map<string, (args: Record<string, unknown>) => unknown>();
  const requests: FakeRequest[] = [];
  const commands: string[] = [];
  const calls: HostCall[] = [];
  const failOnce = new Map<string, string>();
  const listeners = new Map<string, Set<(event: HostEvent) => void>>();
  let raw: HostHandler | undefined = handler;
  let nextRid = 1;

  const fileOf = (args: Record<string, unknown>) => {
    const path = handles.get(args.rid as number);
    if (path === undefined) throw 'store not loaded';
    return files.get(path)!;
  };

  async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    commands.push(cmd);
    calls.push({ cmd, args });
    // Answers come asynchronously, as the real host's do.
    await Promise.resolve();
    const failure = failures.get(cmd);
    if (failure !== undefined) throw failure;
    const once = failOnce.get(cmd);
    if (once !== undefined) {
      failOnce.delete(cmd);
      throw once;
    }
    if (raw) return raw(cmd, args);
    const handler = extra.get(cmd);
    if (handler) return handler(args);
    switch (cmd) {
      case 'plugin:store|load': {
        const path = args.path as string;
        if (!files.has(path)) files.set(path, new Map());
        const rid = nextRid++;
        handles.set(rid, path);
        return rid;
      }
      case 'plugin:store|get': {
        const file = fileOf(args);
        const key = args.key as string;
        // Like the host: with "items", the value's list of that name a piece of elements at a time (here by the
        // UTF-16 units of their JSON text), the rest of the value in the first piece.
        if (args.items !== undefined) {
          if (!file.has(key)) return { exists: false, value: null, items: null, next: null };
          const value = structuredClone(file.get(key)) as Record<string, unknown>;
          const list = value?.[args.items as string];
          if (typeof value !== 'object' || value === null || !Array.isArray(list)) return { exists: true, value, items: null, next: null };
          const from = args.from as number;
          let end = from;
          for (let size = 0; end < list.length && (end === from || size + JSON.stringify(list[end]).length <= (args.bytes as number)); end++)
            size += JSON.stringify(list[end]).length + 1;
          delete value[args.items as string];
          return { exists: true, value: from === 0 ? value : null, items: list.slice(from, end), next: end < list.length ? end : null };
        }
        // Like the host: with "from", the value's JSON text a piece at a time (here in UTF-16 units).
        if (args.from !== undefined) {
          if (!file.has(key)) return { exists: false, text: '', next: null };
          const text = JSON.stringify(file.get(key));
          const from = args.from as number;
          const end = Math.min(text.length, from + (args.bytes as number));
          return { exists: true, text: text.slice(from, end), next: end < text.length ? end : null };
        }
        return { exists: file.has(key), value: file.has(key) ? structuredClone(file.get(key)) : null };
      }
      case 'plugin:store|set': {
        const key = args.key as string;
        if (args.json === undefined) {
          fileOf(args).set(key, structuredClone(args.value));
          return null;
        }
        // Like the host: a JSON text in pieces, stored once the last one has come.
        if (typeof args.json !== 'string') throw 'invalid args `json` for command `set`';
        const text = (args.piece ?? 0) === 0 ? args.json : (writing.get(key) ?? '') + args.json;
        if (args.more === true) writing.set(key, text);
        else {
          writing.delete(key);
          fileOf(args).set(key, JSON.parse(text));
        }
        return null;
      }
      case 'plugin:store|delete':
        return fileOf(args).delete(args.key as string);
      case 'plugin:store|keys':
        return [...fileOf(args).keys()];
      case 'plugin:store|entries':
        return [...fileOf(args).entries()].map(([k, v]) => [k, structuredClone(v)]);
      case 'plugin:store|save':
        fileOf(args);
        return null;
      case 'http_request': {
        const request = args.request as FakeRequest;
        requests.push(request);
        const route = routes.get(`${request.method} ${request.path}`);
        const answer = route ? await route(request) : { status: 404, body: { detail: 'Not Found' } };
        return {
          status: answer.status,
          headers: { 'content-type': 'application/json' },
          body: answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body),
        };
      }
      default:
        throw `Command ${cmd} not found`;
    }
  }

  const previous = window.__QUELT_IPC__;
  Object.defineProperty(window, '__QUELT_IPC__', {
    configurable: true,
    value: {
      invoke,
      async listen(event: string, fn: (event: HostEvent) => void): Promise<UnlistenFn> {
        const set = listeners.get(event) ?? new Set();
        set.add(fn);
        listeners.set(event, set);
        return () => void set.delete(fn);
      },
    },
  });

  return {
    files,
    requests,
    commands,
    route(method, path, answer) {
      routes.set(`${method} ${path}`, typeof answer === 'function' ? answer : () => answer);
    },
    failCommand(name, text) {
      failures.set(name, text);
    },
    command(name, handler) {
      extra.set(name, handler);
    },
    uninstall() {
      Object.defineProperty(window, '__QUELT_IPC__', { configurable: true, value: previous });
    },
    calls,
    answer(next) {
      raw = next;
    },
    failNext(name, text) {
      failOnce.set(name, text);
    },
    emit(event, payload) {
      listeners.get(event)?.forEach((fn) => fn({ event, payload }));
    },
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Holds every answer of this route until the test releases it; the list fills as requests arrive. */
export function holdRoute(host: FakeHost, method: string, path: string) {
  const waits: Array<ReturnType<typeof deferred<FakeAnswer>>> = [];
  host.route(method, path, () => {
    const wait = deferred<FakeAnswer>();
    waits.push(wait);
    return wait.promise;
  });
  return waits;
}
