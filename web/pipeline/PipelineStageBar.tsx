import type { PipelineState } from '../shell/types';

export interface PipelineStageBarProps {
  pipeline: PipelineState | null;
  fileRels: string[];
  onStageJump?: (stage: string) => void;
}

/** Where the book stands in its five stages. Until it lands it draws nothing. */
export function PipelineStageBar(_props: PipelineStageBarProps) {
  return null;
}
