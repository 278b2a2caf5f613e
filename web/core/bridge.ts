// The one module that touches the host's page bridge. Everything else reaches the host through these wrappers.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

interface QueltIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __QUELT_IPC__?: QueltIpc;
  }
}

function ipc(): QueltIpc {
  const bridge = window.__QUELT_IPC__;
  // Outside the app window (a plain browser) there is no host: fail like a host command would, with a text.
  if (!bridge) throw '宿主桥不可用';
  return bridge;
}

/** Calls a host command; resolves with its JSON answer or rejects with the host's error text (a plain string). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

/** Subscribes to a host event; resolves, once registered, with the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
  return ipc().listen(event, handler as (event: HostEvent) => void);
}
