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
