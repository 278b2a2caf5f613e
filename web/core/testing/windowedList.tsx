// jsdom lays nothing out, so the windowed list cannot tell what is near its viewport (opened at its last item it
// draws nothing at all). Suites that read articles use this stand-in: every item drawn, in order, through the same
// pieces (head, body, items) and context. Windowing and scrolling are checked in the real window.
import { forwardRef, useEffect, useImperativeHandle, useRef, type ComponentType, type ReactNode } from 'react';

interface Parts {
  Header?: ComponentType<{ context: unknown }>;
  Footer?: ComponentType<{ context: unknown }>;
  List?: ComponentType<{ context: unknown; children: ReactNode; style?: object; 'data-testid': string }>;
  Item?: ComponentType<{ context: unknown; item: unknown; children: ReactNode; 'data-index': number; 'data-item-index': number; 'data-known-size': number }>;
}

interface StandInProps {
  data?: readonly unknown[];
  totalCount?: number;
  context?: unknown;
  components?: Parts;
  className?: string;
  computeItemKey?: (index: number, item: unknown) => string | number;
  itemContent: (index: number, item: unknown) => ReactNode;
  scrollerRef?: (element: HTMLElement | Window | null) => void;
}

export const Virtuoso = forwardRef<unknown, StandInProps>(function Virtuoso(
  { data = [], totalCount, context, components = {}, className, computeItemKey, itemContent, scrollerRef },
  ref,
) {
  useImperativeHandle(ref, () => ({ scrollToIndex: () => undefined, scrollTo: () => undefined }), []);
  // As the real list does: the scroller is handed over in an effect and taken back (null) in its clean-up, which
  // runs again whenever the list's own inputs change.
  const scroller = useRef<HTMLDivElement>(null);
  const count = totalCount ?? data.length;
  useEffect(() => {
    scrollerRef?.(scroller.current);
    return () => scrollerRef?.(null);
  }, [scrollerRef, count]);
  const { Header, Footer, List = 'div', Item } = components;
  const items = Array.from({ length: count }, (_, i) => {
    const item = data[i];
    const key = computeItemKey ? computeItemKey(i, item) : i;
    const content = itemContent(i, item);
    return Item ? (
      <Item key={key} context={context} item={item} data-index={i} data-item-index={i} data-known-size={0}>
        {content}
      </Item>
    ) : (
      <div key={key}>{content}</div>
    );
  });
  return (
    <div ref={scroller} className={className} data-testid="virtuoso-scroller" tabIndex={0}>
      {Header ? <Header context={context} /> : null}
      {typeof List === 'string' ? <div>{items}</div> : <List context={context} data-testid="virtuoso-item-list">{items}</List>}
      {Footer ? <Footer context={context} /> : null}
    </div>
  );
});
