import { FileText } from 'lucide-react';
import { ArtifactMarkdown } from './ArtifactMarkdown';
import type { OutlineFile, PipelineState } from '../shell/types';
import { AnnotationDrawer } from './AnnotationDrawer';
import { AnnotationHost } from './AnnotationHost';
import { isAnnotatable } from './anchorDom';
import { AnnotationEntryButton, useAnnotationPanel } from './useAnnotationPanel';
import './pipeline.css';

export interface ArtifactsPanelProps {
  kind: string;
  pipeline: PipelineState | null;
  files: OutlineFile[];
  activeRel: string;
  onSelect: (rel: string) => void;
  workspaceId: string;
}

/** The artifacts panel. Until it lands it shows the chosen file alone, its path and its Markdown. */
export function ArtifactsPanel({ kind, files, activeRel, onSelect, workspaceId }: ArtifactsPanelProps) {
  const shown = files.find((file) => file.rel === activeRel) ?? null;
  const five = kind === 'five';
  const annotations = useAnnotationPanel({ workspaceId, fiveMode: five, files, activeRel, onSelect });
  return (
    <section className="panel-surface content-panel" aria-label="作品产物" data-placeholder="artifacts panel">
      <div className="panel-heading">
        <div>
          <span className="section-kicker">Artifacts</span>
          <h2>作品产物</h2>
        </div>
        <div className="content-stage-slot" data-slot="pipeline-stage-bar" />
        {five ? <AnnotationEntryButton count={annotations.count} pending={annotations.pending} onClick={annotations.openDrawer} /> : null}
      </div>
      <div className="content-panel-body">
        {shown ? (
          <>
            <p className="artifact-path" data-testid="artifact-path">
              <FileText size={14} aria-hidden="true" />
              {shown.rel}
            </p>
            <article className="script-markdown outline-markdown">
              <AnnotationHost
                rel={shown.rel}
                enabled={five && isAnnotatable(shown.rel)}
                markdown={shown.markdown}
                reanchorTarget={annotations.reanchorTarget}
                onReanchorDone={annotations.onReanchorDone}
              >
                <ArtifactMarkdown text={shown.markdown} />
              </AnnotationHost>
            </article>
          </>
        ) : (
          <p className="content-empty">在左侧选择一个产物查看。</p>
        )}
        <p className="placeholder-note">阶段栏与删除重做将在后续版本接入。</p>
      </div>
      <AnnotationDrawer {...annotations.drawer} />
    </section>
  );
}
