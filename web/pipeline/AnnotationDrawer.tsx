import { useMemo, useRef } from 'react';
import { Button } from '../core/Button';
import { failureText } from '../core/client';
import { cn } from '../core/cn';
import { RenderBoundary } from '../core/RenderBoundary';
import { previewText } from './anchorText';
import { type Annotation, type AnnotationStatus, annotationLabelText, annotationStatusText } from './annotations';
import { useAnnotationStore } from './useAnnotationStore';
import './annotations.css';
import { accountToasts, type Toasts } from '../core/toasts';

export interface AnnotationDrawerProps {
  open: boolean;
  dispatching: boolean;
  onClose: () => void;
  onDispatch: () => void;
  onReanchor: (id: string) => void;
}

/** Oldest first by created_at as text; a missing one counts as empty and comes first; ties keep the store's order. */
export function sortedForDrawer(list: Annotation[]): Annotation[] {
  return list
    .map((annotation, i) => ({ annotation, i }))
    .sort((a, b) => {
      const x = a.annotation.created_at ?? '';
      const y = b.annotation.created_at ?? '';
      return x < y ? -1 : x > y ? 1 : a.i - b.i;
    })
    .map(({ annotation }) => annotation);
}

/** The side drawer "标注清单": every annotation of the book, with deletion, clearing, re-anchoring and hand-over. */
export function AnnotationDrawer({ open, dispatching, onClose, onDispatch, onReanchor }: AnnotationDrawerProps) {
  const annotations = useAnnotationStore((s) => s.annotations);
  const sorted = useMemo(() => sortedForDrawer(annotations), [annotations]);
  // Calls under way, by action: a double click would otherwise send one twice.
  const running = useRef(new Set<string>());
  if (!open) return null;
  const pending = annotations.filter((a) => a.status === 'pending').length;
  const anyResolved = annotations.some((a) => a.status === 'resolved');
  const anyInvalid = annotations.some((a) => a.status === 'invalid');

  const once = async (key: string, call: (said: Toasts) => Promise<void>) => {
    if (running.current.has(key)) return;
    const said = accountToasts();
    running.current.add(key);
    try {
      await call(said);
    } finally {
      running.current.delete(key);
    }
  };
  const remove = (id: string) =>
    once(`remove:${id}`, async (said) => {
      try {
        await useAnnotationStore.getState().remove(id);
      } catch (error) {
        said.error(failureText(error, '删除失败'));
      }
    });
  const clear = (status: AnnotationStatus) =>
    once(`clear:${status}`, async (said) => {
      try {
        const deleted = await useAnnotationStore.getState().clear([status]);
        said.success(`已清空 ${deleted} 条`);
      } catch (error) {
        said.error(failureText(error, '清空失败'));
      }
    });

  return (
    <div className="ann-drawer-overlay" role="presentation" onClick={onClose}>
      <aside className="ann-drawer" role="dialog" aria-label="标注清单" onClick={(event) => event.stopPropagation()}>
        <header className="ann-drawer-head">
          <h3>标注清单</h3>
          <span className="ann-drawer-count">{pending} 条待处理</span>
          <button type="button" className="ann-close-btn" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="ann-drawer-body">
          {sorted.length === 0 ? (
            <p className="ann-drawer-empty">还没有标注。在产物里划选一段文字，点标签即可挂上。</p>
          ) : (
            sorted.map((annotation) => (
              <article key={annotation.id} className={cn('ann-item', `ann-item-${annotation.status}`)}>
                {/* Its texts are the service's: one it cannot draw leaves the item's actions and the list. */}
                <RenderBoundary fallback="此标注无法显示。" resetKey={annotation}>
                  <div className="ann-item-top">
                    <span className={cn('ann-chip', `ann-chip-${annotation.status}`)}>{annotationStatusText(annotation.status)}</span>
                    <span className="ann-item-label">{annotationLabelText(annotation)}</span>
                    <span className="ann-item-rel">{annotation.artifact_rel}</span>
                  </div>
                  <p className="ann-item-quote">{previewText(typeof annotation.quote === 'string' ? annotation.quote : '', 80)}</p>
                  {annotation.note ? <p className="ann-item-note">意见：{annotation.note}</p> : null}
                </RenderBoundary>
                <div className="ann-item-actions">
                  {annotation.status === 'invalid' ? (
                    <button type="button" onClick={() => onReanchor(annotation.id)}>
                      重新框选
                    </button>
                  ) : null}
                  <button type="button" className="ann-danger" onClick={() => void remove(annotation.id)}>
                    删除
                  </button>
                </div>
              </article>
            ))
          )}
        </div>
        <footer className="ann-drawer-foot">
          <div className="ann-clear-row">
            <Button type="button" variant="outline" size="sm" disabled={!anyResolved} onClick={() => void clear('resolved')}>
              清空已解决
            </Button>
            <Button type="button" variant="outline" size="sm" disabled={!anyInvalid} onClick={() => void clear('invalid')}>
              清空已失效
            </Button>
          </div>
          <Button
            type="button"
            disabled={dispatching || pending === 0}
            title={pending === 0 ? '没有待处理的标注' : '把全部待处理标注打包交给陪练'}
            onClick={onDispatch}
          >
            {dispatching ? '发送中…' : `把标注交给陪练（${pending}）`}
          </Button>
        </footer>
      </aside>
    </div>
  );
}
