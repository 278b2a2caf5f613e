// The generation stream's contract: the request body, the cutting of the response text into event blocks and
// the event types the engine knows.
import { openEventStream, type StreamReader } from './transport';

export const GENERATE_PATH = '/api/screenplay/generate/stream';
export const BILLING_PROTOCOL = 2;

export interface GenerateRequest {
  thread_id: string;
  prompt?: string;
  resume?: string;
  trace_id?: string;
  message_id: string;
  character_repair?: true;
  billing_protocol: number;
  billing_budget?: number;
}

export interface GenerateInput {
  threadId: string;
  messageId: string;
  /** The prompt of a new run, or the answer to the pending question (`answer` true). */
  text: string;
  answer?: boolean;
  /** The waiting reply's trace, sent with an answer. */
  traceId?: string;
  characterRepair?: boolean;
  /** The confirmed budget; absent while billing is off. */
  budget?: number;
}

export function buildGenerateRequest(input: GenerateInput): GenerateRequest {
  const request: GenerateRequest = { thread_id: input.threadId, message_id: input.messageId, billing_protocol: BILLING_PROTOCOL };
  if (input.answer) {
    request.resume = input.text.trim();
    if (input.traceId) request.trace_id = input.traceId;
  } else {
    request.prompt = input.text.trim();
  }
  if (input.characterRepair) request.character_repair = true;
  if (input.budget !== undefined) request.billing_budget = input.budget;
  return request;
}

export function openGenerateStream(request: GenerateRequest): Promise<StreamReader> {
  return openEventStream(GENERATE_PATH, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: request });
}

export const STREAM_EVENT_TYPES = [
  'billing',
  'billing_error',
  'billing_reconcile',
  'model_stream',
  'reasoning_stream',
  'row',
  'trace_event',
  'trace_snapshot',
  'model_output',
  'status',
  'tool_call',
  'tool_output',
  'tool_error',
  'final',
  'credit_exhausted',
  'pipeline',
  'auto_answer',
  'interrupt',
] as const;

export type StreamEventType = (typeof STREAM_EVENT_TYPES)[number];

/** One decoded block: its type as sent and its data as parsed. */
export interface StreamEvent {
  type: string;
  data: unknown;
}

const KNOWN: ReadonlySet<string> = new Set(STREAM_EVENT_TYPES);

export function isKnownStreamEvent(event: StreamEvent): event is StreamEvent & { type: StreamEventType } {
  return KNOWN.has(event.type);
}

/** One block between blank lines: "event: " names it, "data: " lines are joined with nothing; else nothing. */
export function parseEventBlock(block: string): StreamEvent | null {
  let type = '';
  let data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith('event: ')) type = line.slice(7).trim();
    else if (line.startsWith('data: ')) data += line.slice(6);
  }
  if (type === '' || data === '') return null;
  try {
    return { type, data: JSON.parse(data) };
  } catch {
    return null;
  }
}

/**
 * Cuts decoded stream text into events. Text after the last blank line waits in `pending` as the pieces it
 * arrived in; each new piece is searched on its own, with one character of look-back for a separator that
 * straddles two pieces, so an event that arrives in many pieces is scanned once and joined once.
 */
export class EventFramer {
  private readonly decoder = new TextDecoder('utf-8');
  private pending: string[] = [];
  private endsWithLineFeed = false;

  /** Bytes as the reader hands them out; a character split between two arrays is joined. */
  push(bytes: Uint8Array): StreamEvent[] {
    return this.pushText(this.decoder.decode(bytes, { stream: true }));
  }

  pushText(text: string): StreamEvent[] {
    const events: StreamEvent[] = [];
    if (text === '') return events;
    let from = 0;
    if (this.endsWithLineFeed && text.charCodeAt(0) === 10) {
      const joined = this.pending.join('');
      this.take(joined.slice(0, -1), events);
      this.pending = [];
      from = 1;
    }
    for (let at = text.indexOf('\n\n', from); at >= 0; at = text.indexOf('\n\n', from)) {
      const head = text.slice(from, at);
      this.take(this.pending.length ? this.pending.join('') + head : head, events);
      this.pending = [];
      from = at + 2;
    }
    if (from < text.length) {
      this.pending.push(from === 0 ? text : text.slice(from));
      this.endsWithLineFeed = text.charCodeAt(text.length - 1) === 10;
    } else {
      this.endsWithLineFeed = false;
    }
    return events;
  }

  /** The end of the stream: text after the last blank line is dropped (every event ends with one). */
  finish(): StreamEvent[] {
    const events = this.pushText(this.decoder.decode());
    this.pending = [];
    this.endsWithLineFeed = false;
    return events;
  }

  private take(block: string, events: StreamEvent[]): void {
    const event = parseEventBlock(block);
    if (event) events.push(event);
  }
}
