import { API_BASE, apiFetch, apiJson, apiJsonDetail, type RequestOptions } from './client';
import type {
  Annotation,
  AnnotationReanchor,
  AnnotationStatus,
  BillingAccount,
  BillingOperationDetail,
  CharactersAnswer,
  ConversationEntry,
  EnabledSkills,
  NewAnnotation,
  ObjectsAnswer,
  OutlineAnswer,
  PipelineState,
  RunState,
  StorylineAnswer,
  Thread,
  TraceDetail,
  TraceRun,
  TrashItem,
  UserInfo,
  Workspace,
  WorkspaceBootstrap,
  WorldviewAnswer,
  WritingMode,
  WritingSkill,
  WritingSkillInput,
  WritingStyle,
} from './types';

// The service's interface as the client calls it: one function per call.

/**
 * Encodes a value as one path segment. Ids come from the service, and one holding "/", "?" or ".." must not
 * change which endpoint receives the user's cookies; "." and ".." alone would be resolved away by the URL
 * parser, so their dots are encoded too.
 */
export function pathSegment(value: string | number): string {
  const encoded = encodeURIComponent(String(value));
  return encoded === '.' || encoded === '..' ? encoded.replaceAll('.', '%2E') : encoded;
}

/** Builds a service path from a template whose every inserted value is one path segment. */
export function servicePath(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  let path = API_BASE + strings[0];
  values.forEach((value, i) => {
    path += pathSegment(value) + strings[i + 1];
  });
  return path;
}

const p = servicePath;

/** Options of a call that sends a JSON record; members whose value is undefined are left out. */
export function jsonRequest(method: string, record: object): RequestOptions {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(record) };
}

const post = (record: object) => jsonRequest('POST', record);
const put = (record: object) => jsonRequest('PUT', record);
const patch = (record: object) => jsonRequest('PATCH', record);
const DELETE: RequestOptions = { method: 'DELETE' };

// Account.

export const registerAccount = (code: string, username: string, password: string) =>
  apiJson<unknown>(p`/api/auth/register`, post({ code, username, password }));

export const login = (username: string, password: string) =>
  apiJson<unknown>(p`/api/auth/login`, post({ username, password }));

export const logout = () => apiJson<unknown>(p`/api/auth/logout`, { method: 'POST' });

export const changePassword = (currentPassword: string, newPassword: string) =>
  apiJson<unknown>(
    p`/api/auth/change-password`,
    post({ current_password: currentPassword, new_password: newPassword }),
  );

/** What counts as signed in, for every page alike: an answer that names a user. */
function isAccount(answer: unknown): answer is UserInfo {
  if (typeof answer !== 'object' || answer === null) return false;
  const { username } = answer as { username?: unknown };
  return typeof username === 'string' && username !== '';
}

/**
 * Who is signed in: the account, or null when the service says nobody is (401, 403, or an answer naming nobody). A
 * failure to find out (another status, an unreadable answer, a failed host command) rejects, so that it is not taken
 * for a signed-out session.
 */
export async function askCurrentUser(): Promise<UserInfo | null> {
  const response = await apiFetch(p`/api/auth/me`);
  if (response.status === 401 || response.status === 403) return null;
  if (!response.ok) throw new Error(`API returned ${response.status}`);
  const answer = await response.json<unknown>();
  return isAccount(answer) ? answer : null;
}

/** Who is signed in; never fails: any failure reads as nobody. A 401 still reaches the sign-in guard. */
export const fetchCurrentUser = (): Promise<UserInfo | null> => askCurrentUser().catch(() => null);

export const fetchBilling = () => apiJson<BillingAccount>(p`/api/me/billing`);

export const fetchBillingOperation = (operationId: string) =>
  apiJson<BillingOperationDetail>(p`/api/me/billing/operations/${operationId}`);

// Workspaces and threads.

export const fetchInit = () => apiJson<{ workspaces: Workspace[]; [key: string]: unknown }>(p`/api/init`);

export const fetchWorkspaceBootstrap = (ws: string) =>
  apiJson<WorkspaceBootstrap>(p`/api/workspaces/${ws}/bootstrap`);

export const createWorkspace = (title: string) => apiJson<Workspace>(p`/api/workspaces`, post({ title }));

export const deleteWorkspace = (ws: string) => apiJson<unknown>(p`/api/workspaces/${ws}`, DELETE);

export const createThread = (ws: string, sessionName: string) =>
  apiJson<Thread>(p`/api/threads`, post({ workspace_id: ws, session_name: sessionName }));

export const renameThread = (thread: string, sessionName: string) =>
  apiJson<Thread>(p`/api/threads/${thread}`, patch({ session_name: sessionName }));

export const deleteThread = (thread: string) => apiJson<unknown>(p`/api/threads/${thread}`, DELETE);

// Writing pipeline.

export const setWritingStage = (ws: string, stage: string) =>
  apiJson<PipelineState>(p`/api/workspaces/${ws}/writing/stage`, put({ stage }));

export const advanceWritingStage = (ws: string, traceId: string, reviewId?: string) =>
  apiJson<PipelineState>(
    p`/api/workspaces/${ws}/writing/stage/advance`,
    post({ trace_id: traceId, review_id: reviewId }),
  );

export const fetchWritingMode = (ws: string) => apiJson<WritingMode>(p`/api/workspaces/${ws}/writing/mode`);

export const setWritingMode = (ws: string, stage: string, mode: string, batchSize?: number) =>
  apiJson<WritingMode>(p`/api/workspaces/${ws}/writing/mode`, put({ stage, mode, batch_size: batchSize }));

export const fetchStoryline = (ws: string) => apiJson<StorylineAnswer>(p`/api/workspaces/${ws}/storyline`);

export const fetchCharacters = (ws: string) => apiJson<CharactersAnswer>(p`/api/workspaces/${ws}/characters`);

export const fetchObjects = (ws: string) => apiJson<ObjectsAnswer>(p`/api/workspaces/${ws}/objects`);

export const fetchWorldview = (ws: string) => apiJson<WorldviewAnswer>(p`/api/workspaces/${ws}/worldview`);

export const fetchOutline = (ws: string) => apiJson<OutlineAnswer>(p`/api/workspaces/${ws}/outline`);

// Runs and conversations.

export const fetchTraceRuns = (thread: string) => apiJson<TraceRun[]>(p`/api/threads/${thread}/traces`);

export const fetchTraceDetail = (thread: string, trace: string) =>
  apiJson<TraceDetail>(p`/api/threads/${thread}/traces/${trace}`);

export const fetchRunState = (thread: string) => apiJson<RunState>(p`/api/threads/${thread}/run-state`);

export const fetchConversation = (thread: string) =>
  apiJson<ConversationEntry[]>(p`/api/threads/${thread}/conversation`);

/** Asks the service to stop the thread's task (of this trace, when one is given); the answer is the caller's to read. */
export const requestStop = (thread: string, traceId: string) =>
  apiFetch(p`/api/screenplay/stop`, post({ thread_id: thread, trace_id: traceId }));

/** Fire and forget: nothing is sent without a trace id, the answer is not read and failures are ignored. */
export function requestRegenerate(traceId: string | null | undefined, preview = ''): void {
  if (!traceId) return;
  apiFetch(
    p`/api/screenplay/regenerate`,
    post({ trace_id: traceId, content_preview: preview.slice(0, 200) }),
  ).catch(() => undefined);
}

// Annotations, artifacts and the trash.

export const fetchAnnotations = (ws: string) =>
  apiJsonDetail<{ annotations: Annotation[] }>(p`/api/workspaces/${ws}/annotations`);

export const createAnnotation = (ws: string, record: NewAnnotation) =>
  apiJsonDetail<Annotation>(p`/api/workspaces/${ws}/annotations`, post(record));

export const updateAnnotation = (ws: string, annotation: string, record: AnnotationReanchor) =>
  apiJsonDetail<Annotation>(p`/api/workspaces/${ws}/annotations/${annotation}`, put(record));

export const deleteAnnotation = (ws: string, annotation: string) =>
  apiJsonDetail<unknown>(p`/api/workspaces/${ws}/annotations/${annotation}`, DELETE);

export const clearAnnotations = (ws: string, statuses: AnnotationStatus[]) =>
  apiJsonDetail<{ deleted: number }>(p`/api/workspaces/${ws}/annotations/clear`, post({ statuses }));

export const dispatchAnnotations = (ws: string) =>
  apiJsonDetail<{ message: string; invalidated: number }>(p`/api/workspaces/${ws}/annotations/dispatch`, {
    method: 'POST',
  });

export const deleteArtifact = (ws: string, rel: string) =>
  apiJsonDetail<{ deleted: string; stage_label: string }>(p`/api/workspaces/${ws}/artifact/delete`, post({ rel }));

export const deleteArtifactsBatch = (ws: string, rels: string[]) =>
  apiJsonDetail<{ deleted_count: number; results: Array<{ status: string; reason?: string }> }>(
    p`/api/workspaces/${ws}/artifact/delete-batch`,
    post({ rels }),
  );

export const fetchTrash = (ws: string) => apiJsonDetail<{ items: TrashItem[] }>(p`/api/workspaces/${ws}/trash`);

export const restoreTrashItem = (ws: string, trashRel: string) =>
  apiJsonDetail<{ restored: string }>(p`/api/workspaces/${ws}/trash/restore`, post({ trash_rel: trashRel }));

// Writing styles.

export const fetchWritingStyles = () => apiJson<WritingStyle[]>(p`/api/writing-styles`);

export const renameWritingStyle = (style: string, name: string) =>
  apiJson<WritingStyle>(p`/api/writing-styles/${style}`, patch({ name }));

export const deleteWritingStyle = (style: string) => apiJson<unknown>(p`/api/writing-styles/${style}`, DELETE);

export const saveWritingStyle = (ws: string, name: string, targetStyleId?: string) =>
  apiJson<WritingStyle>(
    p`/api/workspaces/${ws}/writing-style/save`,
    post({ name, target_style_id: targetStyleId }),
  );

export const importWritingStyle = (ws: string, styleId: string) =>
  apiJson<{ content: string }>(p`/api/workspaces/${ws}/writing-style/import`, post({ style_id: styleId }));

// Writing skills.

export const fetchWritingSkills = () => apiJson<WritingSkill[]>(p`/api/writing-skills`);

export const createWritingSkill = (record: WritingSkillInput) =>
  apiJson<unknown>(p`/api/writing-skills`, post(record));

export const updateWritingSkill = (skill: string, record: WritingSkillInput) =>
  apiJson<unknown>(p`/api/writing-skills/${skill}`, put(record));

export const deleteWritingSkill = (skill: string) => apiJson<unknown>(p`/api/writing-skills/${skill}`, DELETE);

export const fetchEnabledSkills = () => apiJson<EnabledSkills>(p`/api/writing-skills/enabled`);

export const saveEnabledSkills = (stage: string, skillIds: string[]) =>
  apiJson<EnabledSkills>(p`/api/writing-skills/enabled`, put({ stage, skill_ids: skillIds }));
