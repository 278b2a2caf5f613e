// A bare host bridge for the benchmarks (node, no page): the stream command answers null and the benchmark
// hands the reader its chunks directly through the "sse_chunk" subscription.
import type { HostEvent } from '../../core/bridge';

export function installBenchBridge() {
  const handlers = new Map<string, (event: HostEvent) => void>();
  let streamId = '';
  const ipc = {
    async invoke(_cmd: string, args: { request: { stream_id: string } }) {
      streamId = args.request.stream_id;
      return null;
    },
    async listen(event: string, handler: (event: HostEvent) => void) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  (globalThis as unknown as { window: { __QUELT_IPC__: unknown } }).window = { __QUELT_IPC__: ipc };
  return {
    chunk(chunk: string) {
      handlers.get('sse_chunk')?.({ event: 'sse_chunk', payload: { stream_id: streamId, chunk } });
    },
    end() {
      handlers.get('sse_end')?.({ event: 'sse_end', payload: { stream_id: streamId, ok: true } });
    },
  };
}

export function report(lines: string[]) {
  console.log(`\n${lines.join('\n')}\n`);
}
