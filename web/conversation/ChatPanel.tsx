import type { FormEvent } from 'react';
import type { ChatMessage } from '../engine/messages';
import type { StageFlow } from '../engine/stageFlow';
import { useWorkspaceStore } from '../shell/useWorkspaceStore';
import './conversation.css';

export interface ChatPanelProps {
  messages: ChatMessage[];
  prompt: string;
  loading: boolean;
  activeThreadId: string;
  hasActiveWorkspace: boolean;
  onPromptChange: (prompt: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onResumeSubmit: (answer: string) => Promise<void>;
  onStop: () => void;
  stageFlows: Array<StageFlow | null>;
  onRetry: () => void;
  onDeleteThread: (threadId: string) => void;
  characterRepair: boolean;
  onExitCharacterRepair: () => void;
}

/** The conversation panel. Until the conversation view lands it shows the messages as plain lines. */
export function ChatPanel({ messages, activeThreadId }: ChatPanelProps) {
  const threadName = useWorkspaceStore((s) => s.threads.find((t) => t.thread_id === activeThreadId)?.session_name ?? '');
  return (
    <section className="conversation-panel panel-surface" aria-label="创作对话" data-placeholder="conversation view">
      <div className="panel-heading conversation-heading">
        <div className="conversation-heading-title">
          <span className="section-kicker">Conversation</span>
          <h2>创作对话</h2>
          {threadName ? (
            <p className="conversation-thread" data-thread-id={activeThreadId}>
              {threadName}
            </p>
          ) : null}
        </div>
        <div className="conversation-stage-slot" data-slot="stage-bar" />
      </div>
      <div className="message-list">
        <div className="conversation-lines">
          {messages.map((message, index) => (
            <p key={message.messageId ?? index} className={`conversation-line ${message.role}`}>
              {message.content}
            </p>
          ))}
        </div>
      </div>
      <p className="placeholder-note">对话输入与消息卡片将在后续版本接入。</p>
    </section>
  );
}
