import { create } from 'zustand';
import { activeWorkspaceIdOrEmpty, getExecutionDeps } from './executionDeps';
import { greetingMessage, type ChatMessage } from './messages';

// The chat store's face towards the page. Runs, the message cache and reconciliation with the service come with
// the generation engine; until then the store shows its greeting and keeps what the page sets.
export interface ChatState {
  messages: ChatMessage[];
  prompt: string;
  loading: boolean;
  characterRepair: boolean;
  characterRepairWorkspaceId: string;
  threadMessages: Record<string, ChatMessage[]>;

  setPrompt: (prompt: string) => void;
  setCharacterRepair: (on: boolean) => void;
  loadThreadMessages: (threadId: string) => Promise<void>;
  resetMessages: () => void;
  clearThreadMessages: () => void;
  beginNewWorkspace: () => void;
  submit: (prompt: string) => Promise<void>;
  resume: (answer: string) => Promise<void>;
  stop: () => void;
  retry: () => void;
}

const greeting = (): ChatMessage[] => [greetingMessage(activeWorkspaceIdOrEmpty() !== '')];

export const useChatStore = create<ChatState>()((set, get) => ({
  messages: greeting(),
  prompt: '',
  loading: false,
  characterRepair: false,
  characterRepairWorkspaceId: '',
  threadMessages: {},

  setPrompt: (prompt) => set({ prompt }),

  setCharacterRepair: (on) =>
    set({ characterRepair: on, characterRepairWorkspaceId: on ? getExecutionDeps().getActiveWorkspaceId() : '' }),

  loadThreadMessages: async (threadId) => {
    const held = threadId ? get().threadMessages[threadId] : undefined;
    set({ messages: held ?? greeting() });
  },

  resetMessages: () => set({ messages: greeting(), characterRepair: false, characterRepairWorkspaceId: '' }),

  clearThreadMessages: () => set({ threadMessages: {} }),

  beginNewWorkspace: () => {
    getExecutionDeps().setActiveThreadId('');
    get().resetMessages();
    get().clearThreadMessages();
  },

  submit: async () => undefined,
  resume: async () => undefined,
  stop: () => undefined,
  retry: () => undefined,
}));
