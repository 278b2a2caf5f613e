import { act, renderHook } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useFrameSampled } from './useFrameSampled';

afterEach(() => vi.useRealTimers());

it('while streaming shows the latest value once per frame; otherwise at once', () => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
  const { result, rerender } = renderHook(({ value, streaming }) => useFrameSampled(value, streaming), {
    initialProps: { value: 'a', streaming: true },
  });
  rerender({ value: 'b', streaming: true });
  rerender({ value: 'c', streaming: true });
  expect(result.current).toBe('a');
  act(() => vi.advanceTimersToNextFrame());
  expect(result.current).toBe('c');
  rerender({ value: 'd', streaming: false });
  expect(result.current).toBe('d');
});

it.each<[string, { value: string; streaming: boolean }[]]>([
  ['the first run: not the value the hook was born with', [{ value: 'greeting', streaming: false }, { value: 'thread', streaming: false }, { value: 'thread+pair', streaming: true }]],
  ['a later run: not the last sample of the run before', [{ value: 'a', streaming: true }, { value: 'b', streaming: true }, { value: 'b-done', streaming: false }, { value: 'c', streaming: true }]],
])('the render on which streaming begins shows the newest value: %s', (_n, steps) => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
  const seen: string[] = [];
  const { rerender } = renderHook(
    ({ value, streaming }) => {
      const shown = useFrameSampled(value, streaming);
      seen.push(shown);
      return shown;
    },
    { initialProps: steps[0] },
  );
  act(() => vi.advanceTimersToNextFrame());
  for (const step of steps.slice(1)) rerender(step);
  const last = steps.at(-1)!.value;
  // Every render that was drawn after the switch shows the new value (none shows an older one).
  const before = steps.at(-2)!.value;
  expect(seen.at(-1)).toBe(last);
  expect(seen.slice(seen.lastIndexOf(before) + 1).every((v) => v === last)).toBe(true);
  rerender({ value: `${last}+1`, streaming: true });
  expect(seen.at(-1)).toBe(last);
  act(() => vi.advanceTimersToNextFrame());
  expect(seen.at(-1)).toBe(`${last}+1`);
});
