import { invoke } from './bridge';

// Every service path starts with this prefix; the host puts the configured server address in front of it.
export const API_BASE = '';

export type HeadersInput = Headers | Array<[string, string]> | Record<string, string>;

export interface RequestOptions {
  method?: string;
  headers?: HeadersInput;
  body?: unknown;
}

/** The host's answer to http_request, as the page receives it. */
interface HttpResponse {
  status: number;
  headers: Record<string, string> | null;
  body: string;
}

export class ShellResponse {
  readonly status: number;
  readonly headers: Map<string, string>;
  readonly bodyText: string;

  constructor(status: number, headers: Record<string, string> | null | undefined, bodyText: string) {
    this.status = status;
    this.headers = new Map(Object.entries(headers ?? {}));
    this.bodyText = bodyText;
  }

  get ok(): boolean {
    return this.status >= 200 && this.status <= 299;
  }

  /** Fails with an error object when the body is not JSON, an empty body included. */
  async json<T = unknown>(): Promise<T> {
    try {
      return JSON.parse(this.bodyText) as T;
    } catch {
      // The parser's own words mean nothing to the user (a proxy's HTML page, a 204 read as JSON).
      throw new Error(unreadableAnswer(this.status));
    }
  }

  async text(): Promise<string> {
    return this.bodyText;
  }
}

/** The message of an answer the page cannot read: a 2xx body that is not JSON, a host answer of the wrong shape. */
export function unreadableAnswer(status?: number): string {
  return status === undefined ? '服务返回的内容无法读取' : `服务返回的内容无法读取（HTTP ${status}）`;
}

function isHttpResponse(answer: unknown): answer is HttpResponse {
  if (typeof answer !== 'object' || answer === null) return false;
  const { status, headers, body } = answer as Record<string, unknown>;
  return (
    Number.isInteger(status) &&
    (headers === null || headers === undefined || (typeof headers === 'object' && !Array.isArray(headers))) &&
    (body === null || body === undefined || typeof body === 'string')
  );
}

function statusOf(answer: unknown): number | undefined {
  const status = typeof answer === 'object' && answer !== null ? (answer as { status?: unknown }).status : undefined;
  return Number.isInteger(status) ? (status as number) : undefined;
}

type UnauthorizedHandler = () => void;
// Outlives the account: installed once by the app.
let unauthorizedHandler: UnauthorizedHandler | null = null;

/** Fills (or, with nothing, empties) the one slot told of every 401 answer. */
export function setUnauthorizedHandler(handler?: UnauthorizedHandler | null): void {
  unauthorizedHandler = handler ?? null;
}

function bodyValue(body: unknown): unknown {
  if (body === undefined || body === null) return null;
  const text = typeof body === 'string' ? body : String(body);
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    // Not JSON: the text itself travels, as a JSON text value.
    return text;
  }
}

function headersObject(headers: HeadersInput | undefined): Record<string, string> | null {
  if (!headers) return null;
  const gathered: Record<string, string> = {};
  if (headers instanceof Headers) headers.forEach((value, name) => (gathered[name] = value));
  else if (Array.isArray(headers)) for (const [name, value] of headers) gathered[name] = value;
  else for (const name of Object.keys(headers)) gathered[name] = headers[name];
  return Object.keys(gathered).length ? gathered : null;
}

/**
 * One service call through the host. Fails when the host command fails, with the host's error text, and when
 * the host's answer is not an HTTP answer, with an error object.
 */
export async function apiFetch(path: string, options: RequestOptions = {}): Promise<ShellResponse> {
  const request = {
    path,
    method: options.method ?? 'GET',
    headers: headersObject(options.headers),
    body: bodyValue(options.body),
    stream: false,
  };
  const answer = await invoke<unknown>('http_request', { request });
  if (!isHttpResponse(answer)) throw new Error(unreadableAnswer(statusOf(answer)));
  const response = new ShellResponse(answer.status, answer.headers, answer.body ?? '');
  if (response.status === 401 && unauthorizedHandler) unauthorizedHandler();
  return response;
}

function errorMessageOf(status: number): string {
  return `API returned ${status}`;
}

function readJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function detailOf(body: string): unknown {
  const read = readJson(body);
  if (!read.ok) return undefined;
  const value = read.value;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  return Object.prototype.hasOwnProperty.call(value, 'detail') ? (value as { detail: unknown }).detail : undefined;
}

/** The JSON value of a 2xx answer; otherwise an error carrying the service's message. */
export async function parseApiResponse<T = unknown>(response: ShellResponse): Promise<T> {
  if (response.ok) return response.json<T>();
  const detail = detailOf(response.bodyText);
  let candidate = '';
  if (detail !== null && typeof detail === 'object' && !Array.isArray(detail) && 'message' in detail) {
    const message = (detail as { message: unknown }).message;
    candidate = typeof message === 'string' ? message : JSON.stringify(message);
  } else if (typeof detail === 'string') {
    candidate = detail;
  }
  candidate = candidate.trim();
  throw new Error(candidate || errorMessageOf(response.status));
}

export async function apiJson<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  return parseApiResponse<T>(await apiFetch(path, options));
}

/** Like apiJson, but only a text or a non-zero number (or true) in "detail" becomes the message, untrimmed. */
export async function apiJsonDetail<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const response = await apiFetch(path, options);
  if (response.ok) return response.json<T>();
  let message = errorMessageOf(response.status);
  const detail = detailOf(response.bodyText);
  if (typeof detail === 'string' && detail !== '') message = detail;
  else if ((typeof detail === 'number' && detail !== 0) || detail === true) message = JSON.stringify(detail);
  throw new Error(message);
}

/** The text a caller shows for a failure: the message of an error object, else its own built-in text. */
export function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}
