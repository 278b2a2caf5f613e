import type { OutlineAnswer } from '../shell/types';
import { useContentStore } from './useContentStore';

/** The content store's setters that a content refresh writes through. */
export interface ContentSetters {
  setOutline: (outline: OutlineAnswer, workspaceId?: string) => void;
}

export const contentSetters: ContentSetters = {
  setOutline: (outline, workspaceId) => useContentStore.getState().setOutline(outline, workspaceId),
};

/**
 * Refreshes the workspace's content into the content store and answers whether any was found. The refresh
 * itself comes with the pipeline's polling; until then nothing is fetched.
 */
export async function refreshContent(_workspaceId: string, _force = false): Promise<boolean> {
  return false;
}
