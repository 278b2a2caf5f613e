import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { shownPlace } from '../engine/run';
import { useChatStore } from '../engine/useChatStore';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { cn } from '../core/cn';
import { accountToasts } from '../core/toasts';
import type { OutlineFile } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { artifactDisplayName } from './artifactPaths';
import type { AnnotationDrawerProps } from './AnnotationDrawer';
import { useAnnotationStore } from './useAnnotationStore';

export interface AnnotationPanelInputs {
  workspaceId: string;
  /** The book's artifact listing is five-stage. */
  fiveMode: boolean;
  files: OutlineFile[];
  activeRel: string;
  onSelect: (rel: string) => void;
}

/** The hand-over's package could not go out in its own thread (left, refused): the writer sends it from there;
 *  a deleted conversation is no place to send it from. */
export const HAND_OVER_TEXTS = {
  notSent: '标注任务未能发出，任务包已放入输入框，可在原对话中发送。',
  deleted: '标注任务未能发出：原对话已删除，任务包已放入输入框。',
  unread: '标注任务包无法读取，未能发出，请重试。',
} as const;

/** The package text of a dispatch answer, or '' when the answer carries none. */
const packageOf = (answer: unknown): string => {
  const message = typeof answer === 'object' && answer !== null ? (answer as { message?: unknown }).message : undefined;
  return typeof message === 'string' && message.trim() !== '' ? message : '';
};

// The hand-over under way, by its press. Leaving for the conversation unmounts the panel: the press is held here,
// not in it, so the panel comes back busy until the dispatch answers and a second press sends nothing. The press
// is its account's: at the account's end the next account's panel is free, and the old press's answer frees
// nothing of the next one's.
let handingOver: symbol | null = null;
// Outlives the account: the panels drawn, told of every change of the press held.
const handOverWatchers = new Set<() => void>();
const watchHandOver = (watcher: () => void) => {
  handOverWatchers.add(watcher);
  return () => void handOverWatchers.delete(watcher);
};
const setHandingOver = (press: symbol | null) => {
  handingOver = press;
  for (const watcher of handOverWatchers) watcher();
};
registerAccountState('annotation hand-over press', () => {
  if (handingOver !== null) setHandingOver(null);
});

/** Each file's path and the length of its text: it changes when a file comes, goes or changes length. */
export const filesSignature = (files: OutlineFile[]) =>
  files.map((f) => `${f.rel}\u0000${typeof f.markdown === 'string' ? f.markdown.length : -1}`).join('\u0001');

/**
 * The artifacts panel's annotation parts: the list follows the book and its files, the drawer with its hand-over
 * to the assistant, and the re-anchor target handed to the viewer. The target belongs to the book it was set in
 * and ends with the panel.
 */
export function useAnnotationPanel({ workspaceId, fiveMode, files, activeRel, onSelect }: AnnotationPanelInputs) {
  const annotations = useAnnotationStore((s) => s.annotations);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const dispatching = useSyncExternalStore(watchHandOver, () => handingOver !== null);
  // `request` grows with every 重新框选, so a repeated request for the same annotation is a new one to the viewer.
  const [target, setTarget] = useState<{ id: string; workspaceId: string; request: number } | null>(null);
  const [requests, setRequests] = useState(0);
  const signature = useMemo(() => filesSignature(files), [files]);

  useEffect(() => {
    if (fiveMode && workspaceId) void useAnnotationStore.getState().load(workspaceId);
  }, [fiveMode, workspaceId, signature]);

  // A change of book ends a pending re-anchor.
  if (target && target.workspaceId !== workspaceId) setTarget(null);
  const reanchorTarget = target && target.workspaceId === workspaceId ? target.id : null;
  const reanchorRequest = target && target.workspaceId === workspaceId ? target.request : 0;
  const pending = annotations.filter((a) => a.status === 'pending').length;

  const dispatch = async () => {
    const said = accountToasts();
    if (!useWorkspaceStore.getState().hasApiKey) {
      said.error('请先在设置页填写你的 API Key，才能使用 AI 生成。');
      return;
    }
    if (handingOver) return;
    // The package is the thread's shown at the press, not the writer's typing: it never follows the writer to
    // another thread or book while it is made and sent. It carries this book's marks: while the thread of the book
    // left is still shown (this book's list has not answered) it has no thread to go to, and waits in the composer.
    const shown = shownPlace(useChatStore.getState);
    const place = shown.workspaceId === workspaceId ? shown : { workspaceId, threadId: '', activeWorkspaceId: workspaceId };
    // Nothing of an account that ended comes back: no package in the next one's composer, no toast.
    const turn = accountTurn();
    const ended = () => accountTurn() !== turn;
    const press = Symbol('hand-over');
    setHandingOver(press);
    const book = useAnnotationStore.getState().workspaceId;
    try {
      const answer = await useAnnotationStore.getState().dispatch();
      if (ended()) return;
      const message = packageOf(answer);
      if (!message) {
        // Nothing to send, and the service may have changed the marks meanwhile: the list shows what it holds.
        if (book && useAnnotationStore.getState().workspaceId === book) void useAnnotationStore.getState().load(book);
        said.error(HAND_OVER_TEXTS.unread);
        return;
      }
      const chat = useChatStore.getState();
      const running = chat.loading;
      chat.setCharacterRepair(false);
      // The service has marked the annotations dispatched: a package that cannot go out is kept for the writer.
      const settled = (sent: boolean, deleted?: boolean) => {
        if (ended()) return;
        if (sent) {
          said.success(running ? '任务已排队：当前生成结束后自动发出' : '已交给陪练，处理过程见对话面板');
          return;
        }
        useChatStore.setState((s) => ({ prompt: s.prompt ? `${s.prompt}\n\n${message}` : message }));
        said.error(deleted ? HAND_OVER_TEXTS.deleted : HAND_OVER_TEXTS.notSent);
      };
      // The run goes on in the conversation, which reports its own failures.
      chat.submit(message, { characterRepair: false, place, onPrepared: settled }).catch(() => undefined);
      if (typeof answer.invalidated === 'number' && answer.invalidated > 0) said.info(`${answer.invalidated} 条标注的原文已变化，转为已失效（不进任务包）`);
      setDrawerOpen(false);
      useWorkspaceStore.setState({ activePanel: 'chat' });
    } catch (error) {
      said.error(error instanceof Error ? error.message : '发送失败，请重试');
    } finally {
      if (handingOver === press) setHandingOver(null);
    }
  };

  const requestReanchor = (id: string) => {
    const annotation = useAnnotationStore.getState().annotations.find((a) => a.id === id);
    if (!annotation) return;
    const said = accountToasts();
    if (!files.some((f) => f.rel === annotation.artifact_rel)) {
      said.error('该产物已不存在，请直接删除这条标注');
      return;
    }
    if (annotation.artifact_rel !== activeRel) onSelect(annotation.artifact_rel);
    setDrawerOpen(false);
    setTarget({ id, workspaceId, request: requests + 1 });
    setRequests(requests + 1);
    said.info(`请在「${artifactDisplayName(annotation.artifact_rel)}」里划选新的文字段落`);
  };

  const drawer: AnnotationDrawerProps = {
    open: drawerOpen,
    dispatching,
    onClose: () => setDrawerOpen(false),
    onDispatch: () => void dispatch(),
    onReanchor: requestReanchor,
  };

  return {
    count: annotations.length,
    pending,
    openDrawer: () => setDrawerOpen(true),
    drawer,
    reanchorTarget,
    reanchorRequest,
    onReanchorDone: () => setTarget(null),
  };
}

/** The heading's button: "标注 n 条", and "（待处理 p）" while some are pending. */
export function AnnotationEntryButton({ count, pending, onClick }: { count: number; pending: number; onClick: () => void }) {
  return (
    <button
      type="button"
      className={cn('panel-ann-entry', pending > 0 && 'has-pending')}
      title="查看全部标注；把标注交给陪练"
      onClick={onClick}
    >
      标注 {count} 条{pending > 0 ? `（待处理 ${pending}）` : ''}
    </button>
  );
}
