import { memo } from 'react';
import { MarkdownView } from '../core/markdown';
import { RenderBoundary } from '../core/RenderBoundary';

/**
 * An artifact's Markdown, drawn again only when its text changes: the views around it re-render with every change
 * of the annotation list, and a chapter takes long to parse and to lay out.
 */
export const ArtifactMarkdown = memo(function ArtifactMarkdown({ text }: { text: string }) {
  return (
    <RenderBoundary fallback="此文件无法显示。" resetKey={text}>
      <MarkdownView>{text}</MarkdownView>
    </RenderBoundary>
  );
});
