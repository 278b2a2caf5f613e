import { useEffect, useState } from 'react';
import { loadConversationMessages } from '../engine/conversation';
import { loadCachedMessages } from '../engine/messageCache';
import { hasRealConversation, type ChatMessage } from '../engine/messages';
import { useChatStore } from '../engine/useChatStore';
import { stageThreadDisplayName, threadsForStage } from '../pipeline/stageThreads';
import { stageLabel } from '../pipeline/stages';
import { useStageSessionStore, type StageBinding } from '../pipeline/useStageSessionStore';
import { ConfirmDialog } from '../core/ConfirmDialog';
import { MarkdownView } from '../core/markdown';
import { RenderBoundary } from '../core/RenderBoundary';
import type { Thread } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { cutUnits } from '../core/textCut';

// A stage's archived threads: the list, one thread read-only, and their deletion.

export const HISTORY_PAGE_SIZE = 15;
export const HISTORY_LOAD_TIMEOUT_MS = 8_000;
export const RUNNING_PLACEHOLDERS: readonly string[] = ['正在生成...', '正在优化...', '正在执行...'];
export const HISTORY_MISSING = '该对话的记录无法恢复（早期版本缺陷导致丢失）。';

/** An unbound thread's name: trimmed, at most 15 UTF-16 units, or "未命名会话". */
export function unboundThreadName(thread: Thread): string {
  return cutUnits((thread.session_name ?? '').trim(), HISTORY_PAGE_SIZE) || '未命名会话';
}

const threadText = (thread: Thread, meta: StageBinding | undefined) => (meta ? stageThreadDisplayName(meta) : unboundThreadName(thread));

interface RowProps {
  label: string;
  deleteName: string;
  onOpen: () => void;
  onDelete: () => void;
}

function HistoryRow({ label, deleteName, onOpen, onDelete }: RowProps) {
  return (
    <div className="stage-history-item">
      <button type="button" className="stage-history-item-main" title={label} onClick={onOpen}>
        {label}
      </button>
      <button type="button" className="stage-history-item-delete" aria-label={`删除 ${deleteName}`} onClick={onDelete}>
        删除
      </button>
    </div>
  );
}

export function StageHistory({ onDeleteThread }: { onDeleteThread: (threadId: string) => void }) {
  const historyView = useStageSessionStore((s) => s.historyView);
  const bindings = useStageSessionStore((s) => s.threadStageMeta);
  const threads = useWorkspaceStore((s) => s.threads);
  const workspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const activeThreadId = useWorkspaceStore((s) => s.activeThreadId);
  const deleting = useWorkspaceStore((s) => s.deleting);
  const [olderShown, setOlderShown] = useState(false);
  const [waiting, setWaiting] = useState<Thread | null>(null);

  if (!historyView) return null;
  const stageName = stageLabel(historyView.stage) ?? '早期';
  const { openHistoryThread, closeHistory } = useStageSessionStore.getState();

  const dialog = (
    <ConfirmDialog
      open={waiting !== null}
      title={`删除历史对话「${waiting ? threadText(waiting, bindings[waiting.thread_id]) : ''}」？`}
      description="删除后不可恢复，该对话的本地聊天记录会一并清除。"
      confirmLabel="删除对话"
      loading={deleting}
      onConfirm={() => {
        const id = waiting?.thread_id;
        setWaiting(null);
        if (id) onDeleteThread(id);
      }}
      onCancel={() => setWaiting(null)}
    />
  );

  if (historyView.threadId !== null) {
    const threadId = historyView.threadId;
    const thread = threads.find((t) => t.thread_id === threadId);
    const meta = Object.hasOwn(bindings, threadId) ? bindings[threadId] : undefined;
    const title = !thread ? '已删除的对话' : threadText(thread, meta);
    return (
      <div className="stage-history">
        <div className="stage-history-head">
          <button
            type="button"
            className="stage-history-back"
            onClick={() => useStageSessionStore.setState({ historyView: { stage: historyView.stage, threadId: null } })}
          >
            ← 返回{stageName}历史
          </button>
          <span className="stage-history-title">{title}</span>
        </div>
        <HistoryThreadView threadId={threadId} workspaceId={workspaceId} />
        <div className="stage-history-readonly-bar">该对话已归档，不能继续。要修改产物，请回到当前阶段对话。</div>
        {dialog}
      </div>
    );
  }

  const { matched, early } = threadsForStage(threads, historyView.stage, bindings, activeThreadId);
  const firstPage = matched.slice(0, HISTORY_PAGE_SIZE);
  const older = matched.slice(HISTORY_PAGE_SIZE);
  const toggleLabel = (count: number) => (olderShown ? '收起更早' : `更早（${count}）`);
  const toggle = (count: number) => (
    <button type="button" className="stage-history-older-toggle" onClick={() => setOlderShown(!olderShown)}>
      {toggleLabel(count)}
    </button>
  );
  const boundRow = ({ thread, meta }: (typeof matched)[number]) => {
    const label = stageThreadDisplayName(meta);
    return (
      <HistoryRow
        key={thread.thread_id}
        label={label}
        deleteName={label}
        onOpen={() => openHistoryThread(thread.thread_id)}
        onDelete={() => setWaiting(thread)}
      />
    );
  };
  const earlyRow = (thread: Thread) => (
    <HistoryRow
      key={thread.thread_id}
      label={unboundThreadName(thread)}
      deleteName={thread.session_name}
      onOpen={() => openHistoryThread(thread.thread_id)}
      onDelete={() => setWaiting(thread)}
    />
  );
  const earlyOverflow = early.length > HISTORY_PAGE_SIZE;

  return (
    <div className="stage-history">
      <div className="stage-history-head">
        <button type="button" className="stage-history-back" onClick={closeHistory}>
          ← 返回当前对话
        </button>
        <span className="stage-history-title">{stageName}阶段历史</span>
      </div>
      <div className="stage-history-list">
        {matched.length === 0 && early.length === 0 ? <p className="stage-history-empty">该阶段还没有历史对话。</p> : null}
        {firstPage.map(boundRow)}
        {older.length > 0 ? (
          <div className="stage-history-older">
            {toggle(older.length)}
            {olderShown ? older.map(boundRow) : null}
          </div>
        ) : null}
        {early.length > 0 ? (
          <div className="stage-history-early">
            <div className="stage-history-early-title">
              早期对话（未记录阶段）{earlyOverflow ? ` 共 ${early.length} 条` : ''}
            </div>
            {(olderShown ? early : early.slice(0, HISTORY_PAGE_SIZE)).map(earlyRow)}
            {earlyOverflow ? toggle(early.length - HISTORY_PAGE_SIZE) : null}
          </div>
        ) : null}
      </div>
      {dialog}
    </div>
  );
}

const timeout = (ms: number) => new Promise<null>((resolve) => setTimeout(() => resolve(null), ms));

/** An archived thread's messages: the service within 8 s, else the page's memory, else the message cache. */
export function HistoryThreadView({ threadId, workspaceId }: { threadId: string; workspaceId: string }) {
  const [found, setFound] = useState<{ key: string; messages: ChatMessage[] | null } | null>(null);
  const key = `${workspaceId}\n${threadId}`;

  useEffect(() => {
    let live = true;
    void (async () => {
      const loaded = await Promise.race([loadConversationMessages(threadId, { readOnly: true }), timeout(HISTORY_LOAD_TIMEOUT_MS)]);
      if (!live) return;
      if (loaded) return setFound({ key, messages: loaded });
      const memory = useChatStore.getState().threadMessages;
      const kept = Object.hasOwn(memory, threadId) ? memory[threadId] : null;
      if (hasRealConversation(kept)) return setFound({ key, messages: kept });
      const cached = await loadCachedMessages(workspaceId, threadId).catch(() => null);
      if (!live) return;
      setFound({ key, messages: hasRealConversation(cached) ? cached : null });
    })();
    return () => {
      live = false;
    };
  }, [key, threadId, workspaceId]);

  // What an earlier thread found never shows for this one.
  const current = found?.key === key ? found : null;
  if (current?.messages) return <ReadOnlyMessageList messages={current.messages} />;
  return <div className="stage-history-missing">{current ? HISTORY_MISSING : '正在载入对话记录…'}</div>;
}

function hidesContent(message: ChatMessage): boolean {
  const question = message.awaitingInput?.question ?? '';
  if (message.role !== 'assistant' || !question) return false;
  return RUNNING_PLACEHOLDERS.includes(message.content) || message.content === question;
}

export function ReadOnlyMessageList({ messages }: { messages: readonly ChatMessage[] }) {
  return (
    <div className="message-list stage-history-messages">
      {messages.map((message, i) => {
        const question = message.role === 'assistant' ? (message.awaitingInput?.question ?? '') : '';
        return (
          <article key={`${message.role}-${i}`} className={`message ${message.role}`}>
            <span className="message-role">{message.role === 'user' ? '你' : '小砾'}</span>
            <RenderBoundary fallback="此消息无法显示。" resetKey={message}>
              {hidesContent(message) ? null : (
                <div className="message-content">
                  {message.role === 'assistant' && message.contentFormat === 'markdown' ? (
                    <MarkdownView omitted={message.omitted}>{message.content}</MarkdownView>
                  ) : (
                    <p className="message-plaintext">{message.content}</p>
                  )}
                </div>
              )}
              {question ? (
                <div className="message-content interview-question">
                  <MarkdownView>{question}</MarkdownView>
                </div>
              ) : null}
            </RenderBoundary>
          </article>
        );
      })}
    </div>
  );
}
