import { memo } from 'react';
import { AnnotationHost } from './AnnotationHost';
import { ArtifactMarkdown } from './ArtifactMarkdown';
import './artifacts.css';

export interface ArtifactViewerProps {
  rel: string;
  markdown: string;
  /** Annotations on: a five-stage book's annotatable file. */
  annotatable?: boolean;
  reanchorTarget?: string | null;
  onReanchorDone?: () => void;
}

/**
 * The card of one rendered artifact. It renders once per text: the live refresh hands the panel a new file list
 * every two seconds during a run, and a long chapter costs hundreds of milliseconds per parse.
 */
export const ArtifactViewer = memo(function ArtifactViewer({
  rel,
  markdown,
  annotatable = false,
  reanchorTarget = null,
  onReanchorDone,
}: ArtifactViewerProps) {
  return (
    <article className="outline-markdown script-markdown">
      <AnnotationHost
        rel={rel}
        enabled={annotatable}
        markdown={markdown}
        reanchorTarget={reanchorTarget}
        onReanchorDone={onReanchorDone}
      >
        <ArtifactMarkdown text={markdown} />
      </AnnotationHost>
    </article>
  );
});
