import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { Button } from '../core/Button';
import { failureText } from '../core/client';
import { cn } from '../core/cn';
import { RenderBoundary } from '../core/RenderBoundary';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import {
  type AnnotationAnchor,
  CONTEXT_CHARS,
  FlatTextCache,
  MIN_SELECTION_CHARS,
  applyAnnotationHighlights,
  captureSelectionAnchor,
  clearAnnotationHighlights,
  locateQuote,
  timeStep,
} from './anchorDom';
import { previewText, withoutWhitespace } from './anchorText';
import { type Annotation, type AnnotationLabel, annotationLabelText, annotationLabels, annotationStatusText } from './annotations';
import { useAnnotationStore } from './useAnnotationStore';
import './annotations.css';
import { accountToasts } from '../core/toasts';

export interface AnnotationHostProps {
  rel: string;
  enabled: boolean;
  markdown: string;
  reanchorTarget?: string | null;
  onReanchorDone?: () => void;
  children: ReactNode;
}

interface Placed {
  x: number;
  y: number;
  /** Where the piece goes when it does not fit above: just under the selection or pointer. */
  below: number;
  anchor: AnnotationAnchor;
}

/** What floats over the artifact: the label bar, the note card with its text, the detail card. */
interface Floating {
  bar: Placed | null;
  noteCard: Placed | null;
  noteText: string;
  detail: { id: string; x: number; y: number; below: number } | null;
}

const CLOSED: Floating = { bar: null, noteCard: null, noteText: '', detail: null };

// Outlives the account: one empty list, never changed.
const NO_ANNOTATIONS: Annotation[] = [];
const CAPTURE_DELAY_MS = 10;

const EDGE = 4;

/**
 * Places a floating piece centred above its point (pixels from the host's top left corner), kept inside the host's
 * width, and below the selection or pointer instead when the host has no room above it.
 */
function place(element: HTMLElement, host: HTMLElement, at: { x: number; y: number; below: number }) {
  const width = element.offsetWidth;
  const half = width / 2;
  const left = Math.max(half + EDGE, Math.min(at.x, host.clientWidth - half - EDGE));
  const fitsAbove = at.y - element.offsetHeight >= 0;
  element.style.left = `${width > 0 ? left : at.x}px`;
  element.style.top = `${fitsAbove ? at.y : at.below}px`;
  element.style.transform = fitsAbove ? 'translate(-50%, -100%)' : 'translate(-50%, 0)';
}

function selectionIsEmpty(): boolean {
  const selection = document.getSelection();
  return !selection || selection.isCollapsed || selection.rangeCount === 0;
}

/**
 * Makes one rendered artifact annotatable: paints its annotations, turns a selection into a new one through the
 * label bar (or the note card), re-anchors one on request, and opens a detail card on a click into a painted
 * passage. Flattening, painting and lookups see only the inner element that holds the children, so the bar and
 * cards never enter an anchor.
 */
export function AnnotationHost({ rel, enabled, markdown, reanchorTarget = null, onReanchorDone, children }: AnnotationHostProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const cacheRef = useRef<FlatTextCache | null>(null);
  const claim = useRef(Symbol('annotation host'));
  const [ui, setUi] = useState<Floating>(CLOSED);
  const { bar, noteCard, noteText, detail } = ui;
  const all = useAnnotationStore((s) => s.annotations);
  const annotations = useMemo(() => {
    const mine = all.filter((a) => a.artifact_rel === rel);
    return mine.length ? mine : NO_ANNOTATIONS;
  }, [all, rel]);
  const detailed = detail ? annotations.find((a) => a.id === detail.id) ?? null : null;
  const target = reanchorTarget ? all.find((a) => a.id === reanchorTarget) ?? null : null;
  // Only the host showing the annotation's own file takes a re-anchor.
  const reanchoring = target !== null && target.artifact_rel === rel ? target.id : null;

  const flat = useCallback(() => {
    cacheRef.current ??= new FlatTextCache(contentRef.current!);
    return cacheRef.current.get();
  }, []);

  const reset = useCallback((keepSelection: boolean) => {
    setUi(CLOSED);
    if (!keepSelection) document.getSelection()?.removeAllRanges();
  }, []);

  // Another file, a new re-anchor request or switching off closes what floats; the detail card closes when its
  // annotation leaves the file's list.
  const [seen, setSeen] = useState({ rel, reanchoring, enabled });
  if (seen.rel !== rel || seen.reanchoring !== reanchoring || seen.enabled !== enabled) {
    setSeen({ rel, reanchoring, enabled });
    if (seen.rel !== rel || (reanchoring && reanchoring !== seen.reanchoring) || !enabled) setUi(CLOSED);
  } else if (detail && !detailed) {
    setUi({ ...ui, detail: null });
  }

  // Painting follows the switch, the file's annotations and its text; nothing is left behind when switched off.
  useEffect(() => {
    const content = contentRef.current!;
    if (enabled) applyAnnotationHighlights(content, annotations, flat());
    else clearAnnotationHighlights(content);
  }, [enabled, annotations, markdown, flat]);
  useEffect(() => {
    const content = contentRef.current!;
    return () => {
      clearAnnotationHighlights(content);
      cacheRef.current?.dispose();
      cacheRef.current = null;
    };
  }, []);

  // Interacting while a bar or card shows; lowered when they close and when the host goes away.
  const showing = enabled && (bar !== null || noteCard !== null || detailed !== null);
  // In the commit that shows or hides the piece, so the flag never lags behind the screen.
  useLayoutEffect(() => {
    const token = claim.current;
    useAnnotationStore.getState().setInteracting(showing, token);
  }, [showing]);
  useEffect(() => {
    const token = claim.current;
    return () => useAnnotationStore.getState().setInteracting(false, token);
  }, []);

  // Another file keeps no selection either (a re-anchor request keeps it).
  const shownRel = useRef(rel);
  useEffect(() => {
    if (shownRel.current === rel) return;
    shownRel.current = rel;
    document.getSelection()?.removeAllRanges();
  }, [rel]);

  // Each piece is placed before it is painted.
  const floatRef = useRef<HTMLDivElement>(null);
  const shownAt = noteCard ?? (detailed ? detail : null) ?? bar;
  // The note card takes the bar's very position, so the piece shown is part of what places it.
  const shownPiece = noteCard ? 'note' : detailed ? 'detail' : bar ? 'bar' : null;
  useLayoutEffect(() => {
    if (floatRef.current && hostRef.current && shownAt) place(floatRef.current, hostRef.current, shownAt);
  }, [shownAt, shownPiece]);

  const open = bar !== null || noteCard !== null || detailed !== null;
  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') reset(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, reset]);

  // A pending capture belongs to the file it was made in.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (pending.current) clearTimeout(pending.current);
    },
    [rel],
  );

  // One create and one withdrawal at a time: a double click would otherwise send it twice.
  const creating = useRef(false);
  const withdrawing = useRef(false);
  // One re-anchor per annotation at a time: another selection meanwhile would send a second one.
  const reanchorsOut = useRef(new Set<string>());
  // What the host shows now, read when a call finishes: the writer may have moved on to another selection or
  // another re-anchor target meanwhile, and that one is theirs to finish.
  const shownAnchor = useRef<AnnotationAnchor | null>(null);
  const currentTarget = useRef(reanchoring);
  useLayoutEffect(() => {
    shownAnchor.current = noteCard?.anchor ?? bar?.anchor ?? null;
    currentTarget.current = reanchoring;
  });

  const create = async (label: AnnotationLabel, anchor: AnnotationAnchor, note?: string) => {
    if (!useWorkspaceStore.getState().activeWorkspaceId || creating.current) return;
    creating.current = true;
    const said = accountToasts();
    const trimmed = note?.trim();
    try {
      await useAnnotationStore.getState().create({
        artifact_rel: rel,
        label,
        ...(trimmed ? { note: trimmed } : {}),
        quote: anchor.quote,
        context_before: anchor.contextBefore,
        context_after: anchor.contextAfter,
      });
      said.success('标注已挂上（待处理）');
      if (shownAnchor.current === anchor) reset(false);
    } catch (error) {
      said.error(failureText(error, '标注失败，请重试'));
    } finally {
      creating.current = false;
    }
  };

  const reanchor = async (id: string, anchor: AnnotationAnchor) => {
    if (reanchorsOut.current.has(id)) return;
    reanchorsOut.current.add(id);
    const said = accountToasts();
    try {
      await useAnnotationStore.getState().update(id, {
        reanchor: { quote: anchor.quote, context_before: anchor.contextBefore, context_after: anchor.contextAfter },
      });
      said.success('已重新框选，标注回到待处理');
      if (currentTarget.current === id) {
        document.getSelection()?.removeAllRanges();
        onReanchorDone?.();
      }
    } catch (error) {
      said.error(failureText(error, '重新框选失败'));
    } finally {
      reanchorsOut.current.delete(id);
    }
  };

  const capture = () => {
    const host = hostRef.current;
    const content = contentRef.current;
    if (!host || !content) return;
    const anchor = captureSelectionAnchor(content, CONTEXT_CHARS);
    if (!anchor) return;
    if (withoutWhitespace(anchor.quote).length < MIN_SELECTION_CHARS) {
      accountToasts().info(`划选太短（至少 ${MIN_SELECTION_CHARS} 个字），多带几个字便于定位`);
      return;
    }
    if (reanchoring) {
      void reanchor(reanchoring, anchor);
      return;
    }
    let x = 0;
    let y = 0;
    let below = 0;
    try {
      const s = document.getSelection()!.getRangeAt(0).getBoundingClientRect();
      const h = host.getBoundingClientRect();
      x = Math.max(0, s.left - h.left + s.width / 2);
      y = Math.max(0, s.top - h.top - 6);
      below = Math.max(0, s.bottom - h.top + 6);
    } catch {
      // Placed at the corner when the selection cannot be measured.
    }
    setUi((now) => ({ ...now, bar: { x, y, below, anchor } }));
  };

  const lookup = (event: MouseEvent) => {
    const host = hostRef.current;
    const content = contentRef.current;
    const caretAt = (document as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null })
      .caretRangeFromPoint;
    if (!host || !content || noteCard || annotations.length === 0 || typeof caretAt !== 'function') return;
    const caret = caretAt.call(document, event.clientX, event.clientY);
    if (!caret || !content.contains(caret.startContainer)) return;
    const started = performance.now();
    const text = flat();
    const hit = annotations.find((a) => {
      const range = locateQuote(text, a);
      return range !== null && range.comparePoint(caret.startContainer, caret.startOffset) === 0;
    });
    timeStep('ann-lookup', started);
    if (!hit) return;
    const h = host.getBoundingClientRect();
    const at = {
      x: Math.max(0, event.clientX - h.left),
      y: Math.max(0, event.clientY - h.top - 6),
      below: Math.max(0, event.clientY - h.top + 14),
    };
    setUi((now) => ({ ...now, detail: { id: hit.id, ...at } }));
  };

  const onMouseUp = (event: MouseEvent) => {
    if (!enabled) return;
    // Releases on the bar or a card are theirs.
    if ((event.target as Element).closest?.('.ann-float-bar, .ann-note-card')) return;
    if (selectionIsEmpty()) {
      lookup(event);
      return;
    }
    if (pending.current) clearTimeout(pending.current);
    pending.current = setTimeout(() => {
      pending.current = null;
      capture();
    }, CAPTURE_DELAY_MS);
  };

  const chooseLabel = (label: AnnotationLabel) => {
    if (!bar) return;
    if (label === 'custom') {
      setUi((now) => ({ ...now, bar: null, noteCard: bar }));
      return;
    }
    void create(label, bar.anchor);
  };

  const submitNote = () => {
    if (!noteCard) return;
    if (!noteText.trim()) {
      accountToasts().info('自定义标注要写一句意见');
      return;
    }
    void create('custom', noteCard.anchor, noteText);
  };

  const onNoteKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      submitNote();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      reset(false);
    }
  };

  const withdraw = async (id: string) => {
    if (withdrawing.current) return;
    withdrawing.current = true;
    const said = accountToasts();
    try {
      await useAnnotationStore.getState().remove(id);
      said.success('已撤回该标注');
      reset(false);
    } catch (error) {
      said.error(failureText(error, '删除失败'));
    } finally {
      withdrawing.current = false;
    }
  };

  return (
    <div ref={hostRef} className={cn('ann-host', enabled && 'ann-enabled')} onMouseUp={onMouseUp}>
      <div ref={contentRef} className="ann-content">
        {children}
      </div>
      {enabled && bar && !noteCard && !detailed && (
        <div className="ann-float-bar" role="toolbar" aria-label="标注标签" ref={floatRef}>
          {annotationLabels.map((label) => (
            <button
              key={label.value}
              type="button"
              className="ann-label-btn"
              title={label.value === 'custom' ? '写一句意见挂标注' : '点击直接挂上'}
              onClick={() => chooseLabel(label.value)}
            >
              {label.display}
            </button>
          ))}
          <button type="button" className="ann-close-btn" aria-label="取消" onClick={() => reset(false)}>
            ×
          </button>
        </div>
      )}
      {enabled && noteCard && (
        <div className="ann-note-card" role="dialog" aria-label="自定义标注意见" ref={floatRef}>
          <p className="ann-note-quote">{previewText(noteCard.anchor.quote, 60)}</p>
          <textarea
            className="ann-note-input"
            rows={3}
            placeholder="意见（必填）：哪里不对、怎么改"
            value={noteText}
            autoFocus
            onChange={(event) => setUi({ ...ui, noteText: event.target.value })}
            onKeyDown={onNoteKey}
          />
          <div className="ann-note-actions">
            <Button type="button" variant="outline" size="sm" onClick={() => reset(false)}>
              取消
            </Button>
            <Button type="button" size="sm" onClick={submitNote}>
              挂上标注
            </Button>
          </div>
        </div>
      )}
      {enabled && detail && detailed && !noteCard && (
        <div className="ann-note-card ann-detail-card" role="dialog" aria-label="标注详情" ref={floatRef}>
          {/* Its texts are the service's: one the card cannot draw leaves the card and its actions. */}
          <RenderBoundary fallback="此标注无法显示。" resetKey={detailed}>
            <div className="ann-item-top">
              <span className={cn('ann-chip', `ann-chip-${detailed.status}`)}>{annotationStatusText(detailed.status)}</span>
              <span className="ann-item-label">{annotationLabelText(detailed)}</span>
            </div>
            <p className="ann-detail-quote">{previewText(detailed.quote, 120)}</p>
            {detailed.note ? <p className="ann-item-note">意见：{detailed.note}</p> : null}
          </RenderBoundary>
          <div className="ann-note-actions">
            <Button type="button" variant="outline" size="sm" onClick={() => reset(false)}>
              关闭
            </Button>
            <Button type="button" variant="outline" size="sm" className="ann-danger-btn" onClick={() => void withdraw(detailed.id)}>
              撤回删除
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
