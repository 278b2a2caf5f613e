import type { TraceDetail } from '../shell/types';
import type { ToolCallEntry } from './useChatStore';

/** The summary of one run per task type, for the conversation view. */
export interface StageFlow {
  stages: unknown[];
  currentStageId: string | null;
  totalDurationMs: number | null;
  status: string;
}

/** The stage flow of a run. The engine's trace graph builds the real one; until then every run has none. */
export function buildStageFlow(_detail: TraceDetail, _tools: ToolCallEntry[]): StageFlow {
  return { stages: [], currentStageId: null, totalDurationMs: null, status: 'completed' };
}
