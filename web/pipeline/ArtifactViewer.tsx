import { memo } from 'react';
import { MarkdownView } from '../shell/markdown';
import './artifacts.css';

export interface ArtifactViewerProps {
  rel: string;
  markdown: string;
}

/**
 * The card of one rendered artifact. It renders once per text: the live refresh hands the panel a new file list
 * every two seconds during a run, and a long chapter costs hundreds of milliseconds per parse.
 */
export const ArtifactViewer = memo(function ArtifactViewer({ markdown }: ArtifactViewerProps) {
  return (
    <article className="outline-markdown script-markdown">
      <MarkdownView>{markdown}</MarkdownView>
    </article>
  );
});
