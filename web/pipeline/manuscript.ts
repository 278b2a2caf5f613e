import { servicePath } from '../core/api';
import { apiFetch } from '../core/client';

/** A chapter's manuscript as the service answers both its read and its save. */
export interface Manuscript {
  exists: boolean;
  /** "finalized" for a finished manuscript; anything else counts as a draft. */
  status: string;
  markdown: string;
}

export const isFinalized = (manuscript: Manuscript | null) => manuscript?.status === 'finalized';

const manuscriptPath = (workspaceId: string, chapter: number) =>
  servicePath`/api/workspaces/${workspaceId}/manuscript/${chapter}`;

// Only whether the status is 2xx counts: the caller shows its own fixed text for any failure.
async function manuscriptOf(answer: Awaited<ReturnType<typeof apiFetch>>): Promise<Manuscript> {
  if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
  const value = await answer.json<Partial<Manuscript> | null>();
  if (typeof value !== 'object' || value === null) throw new Error('manuscript answer is not an object');
  return {
    exists: value.exists === true,
    status: typeof value.status === 'string' ? value.status : 'draft',
    markdown: typeof value.markdown === 'string' ? value.markdown : '',
  };
}

export async function readManuscript(workspaceId: string, chapter: number): Promise<Manuscript> {
  return manuscriptOf(await apiFetch(manuscriptPath(workspaceId, chapter)));
}

export async function saveManuscript(
  workspaceId: string,
  chapter: number,
  markdown: string,
  finalize: boolean,
): Promise<Manuscript> {
  return manuscriptOf(
    await apiFetch(manuscriptPath(workspaceId, chapter), {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ markdown, finalize }),
    }),
  );
}
