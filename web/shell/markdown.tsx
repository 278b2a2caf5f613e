import type { AnchorHTMLAttributes, ImgHTMLAttributes, MouseEvent, TableHTMLAttributes } from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';
import { openUrl } from './opener';

// Markdown from the service and the model is untrusted: raw HTML is never rendered (react-markdown drops it
// without a raw-HTML plugin), web links open in the system browser instead of navigating the app window, and
// remote images are not fetched.

const webAddress = /^https?:\/\//i;

export function isWebAddress(href: string | undefined): href is string {
  return !!href && webAddress.test(href);
}

function MarkdownTable({ children }: TableHTMLAttributes<HTMLTableElement> & ExtraProps) {
  return (
    <div className="md-table-wrap">
      <table>{children}</table>
    </div>
  );
}

function MarkdownLink({ href, children, title }: AnchorHTMLAttributes<HTMLAnchorElement> & ExtraProps) {
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    // In-page anchors (footnotes) may move within the view; anything else must not navigate the window.
    if (href?.startsWith('#')) return;
    event.preventDefault();
    if (isWebAddress(href)) openUrl(href).catch(() => undefined);
  };
  return (
    <a href={href} title={title} onClick={open} rel="noreferrer noopener">
      {children}
    </a>
  );
}

function MarkdownImage({ src, alt }: ImgHTMLAttributes<HTMLImageElement> & ExtraProps) {
  // Only images carried inside the text itself load; an address elsewhere shows its alternative text.
  if (typeof src === 'string' && src.startsWith('data:image/')) return <img src={src} alt={alt ?? ''} />;
  return alt ? <span className="md-image-alt">{alt}</span> : null;
}

export const markdownComponents: Components = {
  table: MarkdownTable,
  a: MarkdownLink,
  img: MarkdownImage,
};

/** The one way the front end renders Markdown: GFM, single line breaks kept, the element overrides. */
export function MarkdownView({ children }: { children: string }) {
  return (
    <Markdown remarkPlugins={[remarkGfm, remarkBreaks]} components={markdownComponents}>
      {children}
    </Markdown>
  );
}
