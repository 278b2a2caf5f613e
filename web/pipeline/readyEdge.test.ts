import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../core/testing/serviceHost';
import type { PipelineState } from '../core/types';

let host: FakeHost;
let edge: typeof import('./readyEdge');
let shown: Array<{ title: string; body?: string }>;
let permission: NotificationPermission;
let answer: NotificationPermission;
let showFails: boolean;

/** The page's Notification object as the host's script supplies it. */
class FakeNotification {
  static get permission() {
    return permission;
  }
  static requestPermission = vi.fn(async () => answer);
  constructor(title: string, options?: { body?: string }) {
    if (showFails) throw new Error('no notification service');
    shown.push({ title, body: options?.body });
  }
}

const at = (phase: string, ready: unknown, next?: string): PipelineState => ({
  kind: 'five',
  phase,
  next_unit: '',
  ready: ready === undefined ? undefined : ({ ready, next } as PipelineState['ready']),
});
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function feed(...pipelines: PipelineState[]) {
  for (const pipeline of pipelines) {
    edge.checkReadyEdge(pipeline, 'w1');
    await settle();
  }
  await settle();
}

beforeEach(async () => {
  vi.resetModules();
  host = installFakeHost();
  host.command('plugin:notification|is_permission_granted', () => false);
  shown = [];
  permission = 'granted';
  answer = 'granted';
  showFails = false;
  FakeNotification.requestPermission.mockClear();
  vi.stubGlobal('Notification', FakeNotification);
  edge = await import('./readyEdge');
  // Loaded once here, so the edge's own loading of it settles within a tick.
  await import('../core/notification');
});
afterEach(() => {
  vi.unstubAllGlobals();
  host.uninstall();
});

const BODY = '可以进入卷纲了——回到应用点击「进入卷纲」确认。';

describe('checkReadyEdge', () => {
  it.each([
    ['a first sighting, already ready, never notifies', [at('outline', true, 'volume'), at('outline', true, 'volume')], []],
    ['false then true with next volume in phase outline', [at('outline', false, 'volume'), at('outline', true, 'volume')], [{ title: '总纲已齐全', body: BODY }]],
    ['true without next is recorded, so a later true with next gives none', [at('outline', false), at('outline', true), at('outline', true, 'volume')], []],
    ['true, false, true again notifies again', [at('outline', false, 'volume'), at('outline', true, 'volume'), at('outline', false, 'volume'), at('outline', true, 'volume')], [{ title: '总纲已齐全', body: BODY }, { title: '总纲已齐全', body: BODY }]],
    ['the text "true" is not ready', [at('outline', false, 'volume'), at('outline', 'true', 'volume')], []],
    ['unknown labels', [at('image', false, 'poster'), at('image', true, 'poster')], [{ title: '当前段已齐全', body: '可以进入下一段了——回到应用点击「进入下一段」确认。' }]],
  ])('%s', async (_name, pipelines, expected) => {
    await feed(...pipelines);
    expect(shown).toEqual(expected);
  });

  it('forgetting the book makes the next sighting a first one', async () => {
    await feed(at('outline', false, 'volume'));
    edge.readyEdgeMemory.delete('w1');
    await feed(at('outline', true, 'volume'));
    expect(shown).toEqual([]);
  });
});

describe('notifyStageReady', () => {
  it('asks for permission when it is not decided, and shows once granted', async () => {
    permission = 'default';
    await edge.notifyStageReady('总纲', '卷纲');
    expect(host.commands).toContain('plugin:notification|is_permission_granted');
    expect(FakeNotification.requestPermission).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([{ title: '总纲已齐全', body: BODY }]);
  });

  it.each([
    ['a refused permission', () => ((permission = 'default'), (answer = 'denied'))],
    ['a denied permission that asks again and is refused', () => ((permission = 'denied'), (answer = 'denied'))],
    ['a throwing show', () => (showFails = true)],
    ['a failing permission test', () => ((permission = 'default'), host.failNext('plugin:notification|is_permission_granted', 'no plugin'))],
  ])('%s stays silent', async (_name, arrange) => {
    arrange();
    await expect(edge.notifyStageReady('总纲', '卷纲')).resolves.toBeUndefined();
    expect(shown).toEqual([]);
  });
});
