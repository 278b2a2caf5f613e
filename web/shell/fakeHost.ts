import type { HostEvent, UnlistenFn } from './bridge';

// A stand-in for the host's page bridge in unit tests: records every command and answers through a handler.

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

export type HostHandler = (cmd: string, args: Record<string, unknown>) => unknown;

export interface FakeHost {
  calls: HostCall[];
  /** Answers (or, by throwing, fails) every later command. */
  answer(handler: HostHandler): void;
  /** Delivers an event to every listener of its name. */
  emit(event: string, payload: unknown): void;
  uninstall(): void;
}

/** A plain http_request answer with a JSON or raw text body. */
export function httpAnswer(status: number, body: unknown = {}, headers: Record<string, string> = {}) {
  return { status, headers, body: typeof body === 'string' ? body : JSON.stringify(body) };
}

export function installFakeHost(handler: HostHandler = () => httpAnswer(200)): FakeHost {
  let current = handler;
  const calls: HostCall[] = [];
  const listeners = new Map<string, Set<(event: HostEvent) => void>>();
  window.__QUELT_IPC__ = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      return current(cmd, args);
    },
    async listen(event, fn): Promise<UnlistenFn> {
      const set = listeners.get(event) ?? new Set();
      set.add(fn);
      listeners.set(event, set);
      return () => set.delete(fn);
    },
  };
  return {
    calls,
    answer(next) {
      current = next;
    },
    emit(event, payload) {
      listeners.get(event)?.forEach((fn) => fn({ event, payload }));
    },
    uninstall() {
      delete window.__QUELT_IPC__;
    },
  };
}
