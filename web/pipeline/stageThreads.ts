import type { Thread } from '../core/types';
import { stageLabel } from './stages';
import type { StageBinding } from './useStageSessionStore';

// Stage threads as the stage history lists them: which threads belong to a stage, and their labels.

const two = (n: number) => String(n).padStart(2, '0');

/** "卷纲 · 03-05 16:07（章纲申请）": the stage, the local binding time when it parses, the asking stage. */
export function stageThreadDisplayName(binding: StageBinding): string {
  let name = stageLabel(binding.stage) ?? '早期';
  const at = new Date(binding.boundAt);
  if (!Number.isNaN(at.getTime())) {
    name += ` · ${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
  }
  if (binding.sourceStage) name += `（${stageLabel(binding.sourceStage) ?? '早期'}申请）`;
  return name;
}

export interface StageThreads {
  /** Threads bound to the stage, newest binding first. */
  matched: Array<{ thread: Thread; meta: StageBinding }>;
  /** Threads with no binding at all, in list order. */
  early: Thread[];
}

/** A stage's threads, without excludeThreadId; threads bound to other stages are in neither list. */
export function threadsForStage(
  threads: readonly Thread[],
  stage: string,
  bindings: Readonly<Record<string, StageBinding>>,
  excludeThreadId: string,
): StageThreads {
  const matched: StageThreads['matched'] = [];
  const early: Thread[] = [];
  for (const thread of threads) {
    if (thread.thread_id === excludeThreadId) continue;
    const meta = Object.hasOwn(bindings, thread.thread_id) ? bindings[thread.thread_id] : undefined;
    if (!meta) early.push(thread);
    else if (meta.stage === stage) matched.push({ thread, meta });
  }
  // A time that does not parse compares equal to any other; the sort is stable.
  matched.sort((a, b) => {
    const diff = Date.parse(b.meta.boundAt) - Date.parse(a.meta.boundAt);
    return Number.isNaN(diff) ? 0 : diff;
  });
  return { matched, early };
}
