// The engine probe of the end-to-end tests: built apart from the app (one classic script) and evaluated in the
// real window, where it runs the engine's own modules over the page's real bridge. Nothing in the app loads it.
import { buildGenerateRequest, EventFramer, type GenerateInput, type StreamEvent } from '../protocol';
import { openEventStream, type OpenStreamOptions } from '../transport';

export interface ProbeStreamResult {
  events: StreamEvent[];
  /** The text of the failed read that ended the stream, or null for a regular end (not "error": WebDriver would
   * take a result with that key for its own failure). */
  failure: string | null;
  /** Byte arrays read. */
  reads: number;
}

/** Streams one service call through the transport and the framer; answers the decoded events. */
async function openStream(path: string, options: OpenStreamOptions = {}): Promise<ProbeStreamResult> {
  const reader = await openEventStream(path, options);
  const framer = new EventFramer();
  const events: StreamEvent[] = [];
  let reads = 0;
  let failure: string | null = null;
  try {
    for (;;) {
      const result = await reader.read();
      if (result.done) break;
      reads += 1;
      events.push(...framer.push(result.value));
    }
    events.push(...framer.finish());
  } catch (error) {
    failure = error instanceof Error ? error.message : String(error);
  } finally {
    await reader.cancel();
  }
  return { events, failure, reads };
}

const probe = {
  openStream,
  generateRequest: (input: GenerateInput) => buildGenerateRequest(input),
};

declare global {
  interface Window {
    __queltEngineProbe?: typeof probe;
  }
}

window.__queltEngineProbe = probe;
