import { registerAccountState } from '../core/accountEvents';
import type { PipelineState } from '../core/types';
import { isPipelineReady, stageLabel } from './stages';

// The stage-ready desktop notification: only a rising ready flag reported for a book already seen notifies.

/** Workspace id to the ready flag last seen for it; no entry until the book's first pipeline after opening it. */
export const readyEdgeMemory = new Map<string, boolean>();
registerAccountState('ready flags seen', () => readyEdgeMemory.clear());

type NotificationModule = typeof import('../core/notification');
// Outlives the account: the notification module, loaded once.
let notifications: Promise<NotificationModule> | null = null;

/** Records the pipeline's ready flag for the workspace and notifies on a rising edge that names a next stage. */
export function checkReadyEdge(pipeline: PipelineState, workspaceId: string): void {
  const ready = isPipelineReady(pipeline);
  const previous = readyEdgeMemory.get(workspaceId);
  readyEdgeMemory.set(workspaceId, ready);
  const next = pipeline.ready && typeof pipeline.ready === 'object' ? pipeline.ready.next : undefined;
  if (!ready || previous !== false || typeof next !== 'string' || next === '') return;
  const phase = typeof pipeline.phase === 'string' ? pipeline.phase : '';
  void notifyStageReady(stageLabel(phase) ?? '当前段', stageLabel(next) ?? '下一段');
}

/** Shows the notification when permission is (or becomes) granted; every failure is silent. */
export async function notifyStageReady(stageLabelText: string, nextLabel: string): Promise<void> {
  try {
    notifications ??= import('../core/notification');
    const api = await notifications.catch((error: unknown) => {
      notifications = null;
      throw error;
    });
    let granted = await api.isPermissionGranted();
    if (!granted) granted = (await api.requestPermission()) === 'granted';
    if (!granted) return;
    api.sendNotification({
      title: `${stageLabelText}已齐全`,
      body: `可以进入${nextLabel}了——回到应用点击「进入${nextLabel}」确认。`,
    });
  } catch {
    // The transition card offers the same move in any case.
  }
}
