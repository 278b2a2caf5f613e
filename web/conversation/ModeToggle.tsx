import { Bot, MessagesSquare } from 'lucide-react';
import { stageLabel } from '../pipeline/stages';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { cn } from '../core/cn';
import { useWorkspaceStore } from '../core/useWorkspaceStore';

const AUTO_TITLE = '自动完成：本段不再提问，写完在停等点等你审查。点击切回逐步确认（下一停等点生效）';
const INTERACTIVE_TITLE = '逐步确认：每步停下问你。点击切到自动完成（下一停等点生效）';

/** The current stage's writing mode in the composer; only stages the service lists as eligible switch. */
export function ModeToggle() {
  const pipeline = useContentStore((s) => s.outlinePipeline);
  const stageModes = useStageSessionStore((s) => s.stageModes);
  const eligible = useStageSessionStore((s) => s.autoEligibleStages);
  const workspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);

  const phase = pipeline?.kind === 'five' ? pipeline.phase : undefined;
  if (!phase) return null;

  if (!eligible.includes(phase)) {
    return (
      <button
        type="button"
        className="mode-toggle locked"
        disabled
        title={`${stageLabel(phase) ?? '本段'}固定逐步确认，不支持自动模式`}
      >
        <MessagesSquare size={14} aria-hidden="true" />
        <span>逐步确认</span>
      </button>
    );
  }

  const auto = stageModes?.[phase] === 'auto';
  const Icon = auto ? Bot : MessagesSquare;
  return (
    <button
      type="button"
      className={cn('mode-toggle', auto && 'auto')}
      title={auto ? AUTO_TITLE : INTERACTIVE_TITLE}
      onClick={() => {
        if (workspaceId) void useStageSessionStore.getState().toggleStageMode(workspaceId, phase);
      }}
    >
      <Icon size={14} aria-hidden="true" />
      <span>{auto ? '自动完成' : '逐步确认'}</span>
    </button>
  );
}
