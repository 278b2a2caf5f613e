import { create } from 'zustand';
import { deleteWritingStyle, fetchWritingStyles, renameWritingStyle, saveWritingStyle } from '../core/api';
import { registerAccountState } from '../core/accountEvents';
import { failureText } from '../core/client';
import type { WritingStyle } from '../core/types';
import { recordsOf } from '../core/records';

export const STYLES_LOAD_FAILED = '文风加载失败。';

export interface WritingStyleState {
  assets: WritingStyle[];
  /** A read or a save has filled the library since the last clear. */
  loaded: boolean;
  loading: boolean;
  error: string;
  /** Reads the library; rejects with the failure after recording it. */
  load: () => Promise<void>;
  /**
   * Saves the book's card as a new style, or over the target: the saved style, or true when the answer did not
   * carry it (the library is read again); null when the account changed meanwhile.
   */
  save: (workspaceId: string, name: string, targetStyleId?: string) => Promise<WritingStyle | true | null>;
  /** False when the account changed meanwhile. */
  rename: (styleId: string, name: string) => Promise<boolean>;
  /** False when the account changed meanwhile. */
  remove: (styleId: string) => Promise<boolean>;
  clear: () => void;
}

const emptyFields = { assets: [], loaded: false, loading: false, error: '' } satisfies Partial<WritingStyleState>;

// Outside the state: they order the asynchronous work and must not cause renders. The epoch changes with the
// account; the request number with every read started and every change applied, so a read applies only while
// it is the newest thing that happened to the library.
let epoch = 0;
let request = 0;
// The library is the account's: at its end it empties and every answer still out for it is dropped.
registerAccountState('writing styles: epoch, request, library', () => {
  epoch += 1;
  request += 1;
  useWritingStyleStore.setState({ ...emptyFields });
});

export const useWritingStyleStore = create<WritingStyleState>()((set, get) => ({
  ...emptyFields,

  load: async () => {
    const started = epoch;
    const mine = ++request;
    const current = () => epoch === started && request === mine;
    set({ loading: true, error: '' });
    try {
      const assets = await fetchWritingStyles();
      if (current()) set({ assets: recordsOf<WritingStyle>(assets), loaded: true });
    } catch (failure) {
      if (current()) set({ error: failureText(failure, STYLES_LOAD_FAILED) });
      throw failure;
    } finally {
      if (current()) set({ loading: false });
    }
  },

  save: async (workspaceId, name, targetStyleId) => {
    const started = epoch;
    const saved = await saveWritingStyle(workspaceId, name, targetStyleId);
    if (epoch !== started) return null;
    if (typeof saved?.style_id !== 'string' || saved.style_id === '') {
      // The service saved it without saying what it saved: the library as the service lists it now stands in.
      get().load().catch(() => undefined);
      return true;
    }
    request += 1;
    set((s) => ({
      assets: [saved, ...s.assets.filter((style) => style.style_id !== saved.style_id)],
      loaded: true,
      loading: false,
      error: '',
    }));
    return saved;
  },

  rename: async (styleId, name) => {
    const started = epoch;
    const renamed = await renameWritingStyle(styleId, name);
    if (epoch !== started) return false;
    request += 1;
    // The service renamed it: an answer that is not this style under a name keeps the entry under the name asked for.
    const answered = renamed?.style_id === styleId && typeof renamed.name === 'string' ? renamed : null;
    set((s) => ({
      assets: s.assets.map((style) => (style.style_id === styleId ? (answered ?? { ...style, name }) : style)),
      loading: false,
    }));
    return true;
  },

  remove: async (styleId) => {
    const started = epoch;
    await deleteWritingStyle(styleId);
    if (epoch !== started) return false;
    request += 1;
    set((s) => ({ assets: s.assets.filter((style) => style.style_id !== styleId), loading: false }));
    return true;
  },

  clear: () => {
    epoch += 1;
    request += 1;
    set({ ...emptyFields });
  },
}));
