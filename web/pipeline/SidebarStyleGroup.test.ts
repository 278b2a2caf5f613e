import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutlineFile } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { applyImportedStyle } from './SidebarStyleGroup';
import { useContentStore } from './useContentStore';

const toast = vi.hoisted(() => ({ warning: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
vi.mock('./contentRefresh', () => ({ refreshContent: vi.fn(async () => true) }));

const theme: OutlineFile = { rel: '主题.md', markdown: '# 主题' };
const card: OutlineFile = { rel: '文风.md', markdown: '# 新卡' };

beforeEach(() => {
  toast.warning.mockReset();
  useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', activePanel: 'chat' });
});

// The listing is the service's and may hold an entry that names no path; the import still shows its card.
describe('an import into a book whose listing holds an empty entry', () => {
  it.each([
    ['with the card text', [null, theme, { rel: '文风.md', markdown: '旧卡' }], '# 新卡'],
    ['without it, the book read again', [null, theme, card], null],
  ])('%s selects the card and shows the artifacts', async (_case, files, content) => {
    useContentStore.setState({ outlineWorkspaceId: 'ws1', outlineFiles: files as OutlineFile[], activeOutlineRel: '主题.md' });
    await applyImportedStyle('ws1', content);
    expect(useContentStore.getState().outlineFiles).toEqual([null, theme, card]);
    expect(useContentStore.getState().activeOutlineRel).toBe('文风.md');
    expect(useWorkspaceStore.getState().activePanel).toBe('artifacts');
    expect(toast.warning).not.toHaveBeenCalled();
  });
});
