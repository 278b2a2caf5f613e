// Workspaces (books), their threads and the content that the bootstrap record carries.
import { HttpError, requireText } from './http.mjs';
import { newId, nowIso } from './state.mjs';
import { applyModesControl } from './stages.mjs';

export function addWorkspace(state, user, title, { id = newId('ws'), files = {} } = {}) {
  const ws = {
    workspace_id: id,
    title,
    created_at: nowIso(state),
    files: new Map(Object.entries(files)), // rel -> markdown
    // next_unit is what the generator writes next, in words: the theme stage calls it 题材.
    pipeline: { kind: 'five', phase: 'theme', next_unit: '题材', ready: { ready: false, next: 'outline' } },
  };
  user.workspaces.unshift(ws);
  return ws;
}

// Each thread's time is later than the one before, also within one millisecond, so "the newest thread" never
// rests on equal times.
function threadStamp(state) {
  const now = state.clock().getTime();
  state.lastThreadStamp = Math.max(now, (state.lastThreadStamp ?? 0) + 1);
  return new Date(state.lastThreadStamp).toISOString();
}

export function addThread(state, user, ws, sessionName, { id = newId('th') } = {}) {
  const at = threadStamp(state);
  const thread = {
    thread_id: id,
    session_name: sessionName,
    workspace_id: ws.workspace_id,
    workspace_path: workspacePath(user, ws),
    created_at: at,
    updated_at: at,
  };
  user.threads.set(thread.thread_id, thread);
  user.conversations.set(thread.thread_id, []);
  user.traces.set(thread.thread_id, []);
  return thread;
}

export function workspacePath(user, ws) {
  return `/srv/quelt/users/${user.username}/${ws.workspace_id}`;
}

// Another user's ids answer 404 like unknown ones, so ids cannot be probed.
export function findWorkspace(user, id) {
  const ws = user.workspaces.find((w) => w.workspace_id === id);
  if (!ws) throw new HttpError(404, '工作区不存在');
  return ws;
}

export function findThread(user, id) {
  const thread = user.threads.get(id);
  if (!thread) throw new HttpError(404, '会话不存在');
  return thread;
}

export function threadsOf(user, ws) {
  return [...user.threads.values()]
    .filter((t) => t.workspace_id === ws.workspace_id)
    .sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

const workspaceRecord = (ws) => ({ workspace_id: ws.workspace_id, title: ws.title });

// The five content members, each shaped as its own call answers.
export function contentOf(ws) {
  const files = [...ws.files].map(([rel, markdown]) => ({ rel, markdown }));
  return {
    storyline: { index_markdown: '', entries: [], panorama: [], rhythm: null, format: 'v2' },
    worldview: { markdown: ws.files.get('世界观.md') ?? '' },
    characters: { characters: [] },
    objects: { objects: [] },
    outline: { kind: ws.pipeline?.kind ?? 'five', pipeline: ws.pipeline, files },
  };
}

export function register(router) {
  router.add('GET', '/api/init', ({ user }) => ({
    username: user.username,
    workspaces: user.workspaces.map(workspaceRecord),
  }));

  // The host's cache refresh reads this list and each work's novel.
  router.add('GET', '/api/workspaces', ({ user }) => user.workspaces.map(workspaceRecord));
  router.add('GET', '/api/workspaces/:ws/novel', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    return { ...workspaceRecord(ws), files: [...ws.files].map(([rel, markdown]) => ({ rel, markdown })) };
  });

  router.add('POST', '/api/workspaces', ({ state, user, body }) => {
    const title = requireText(body, 'title').trim();
    if (!title) throw new HttpError(422, '作品名称不能为空');
    return workspaceRecord(addWorkspace(state, user, title));
  });

  router.add('DELETE', '/api/workspaces/:ws', ({ state, user, params }) => {
    const ws = findWorkspace(user, params.ws);
    for (const thread of threadsOf(user, ws)) removeThread(state, user, thread.thread_id);
    user.workspaces = user.workspaces.filter((w) => w !== ws);
    return { ok: true };
  });

  router.add('GET', '/api/workspaces/:ws/bootstrap', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    return { threads: threadsOf(user, ws), ...contentOf(ws) };
  });

  for (const member of ['storyline', 'worldview', 'characters', 'objects', 'outline']) {
    router.add('GET', `/api/workspaces/:ws/${member}`, ({ user, params }) => contentOf(findWorkspace(user, params.ws))[member]);
  }

  router.add('POST', '/api/threads', ({ state, user, body }) => {
    const ws = findWorkspace(user, requireText(body, 'workspace_id'));
    const name = requireText(body, 'session_name').trim() || '新对话';
    return addThread(state, user, ws, name);
  });

  router.add('PATCH', '/api/threads/:thread', ({ state, user, params, body }) => {
    const thread = findThread(user, params.thread);
    const name = requireText(body, 'session_name').trim();
    if (!name) throw new HttpError(422, '会话名称不能为空');
    thread.session_name = name;
    thread.updated_at = threadStamp(state);
    return thread;
  });

  router.add('DELETE', '/api/threads/:thread', ({ state, user, params }) => {
    findThread(user, params.thread);
    removeThread(state, user, params.thread);
    return { ok: true };
  });

  router.add('GET', '/api/threads/:thread/conversation', ({ user, params }) => {
    findThread(user, params.thread);
    return user.conversations.get(params.thread);
  });

  router.add('GET', '/api/threads/:thread/traces', ({ user, params }) => {
    findThread(user, params.thread);
    return user.traces.get(params.thread).map((detail) => detail.run);
  });

  router.add('GET', '/api/threads/:thread/traces/:trace', ({ user, params }) => {
    findThread(user, params.thread);
    const detail = user.traces.get(params.thread).find((d) => d.run.trace_id === params.trace);
    if (!detail) throw new HttpError(404, 'Trace 不存在');
    return detail;
  });

  router.add('GET', '/api/threads/:thread/run-state', ({ state, user, params }) => {
    findThread(user, params.thread);
    const live = state.runs.get(params.thread);
    if (live) return { trace_id: live.detail?.run.trace_id ?? live.traceId, status: 'running' };
    // What the thread's last generation left (with the question it waits on), when one has ended here.
    const recorded = state.runStates?.get(params.thread);
    if (recorded) return recorded;
    const last = user.traces.get(params.thread)[0];
    if (!last) return { status: 'idle' };
    return { trace_id: last.run.trace_id, status: last.run.status };
  });
}

// Test control: shape a book's files (null removes one), replace its pipeline and set its writing modes, without a run.
export function registerControl(router, userFor) {
  router.add('POST', '/__control/workspace', ({ state, body = {} }) => {
    const user = userFor(state, body);
    const ws = findWorkspace(user, requireText(body, 'workspace_id'));
    if (body.files !== undefined) {
      if (!body.files || typeof body.files !== 'object' || Array.isArray(body.files)) throw new HttpError(422, 'files 必须是对象');
      for (const [rel, text] of Object.entries(body.files)) {
        if (text === null) ws.files.delete(rel);
        else if (typeof text === 'string') ws.files.set(rel, text);
        else throw new HttpError(422, `files.${rel} 必须是文本或 null`);
      }
    }
    if (body.pipeline !== undefined) {
      if (body.pipeline !== null && (typeof body.pipeline !== 'object' || Array.isArray(body.pipeline))) {
        throw new HttpError(422, 'pipeline 必须是对象或 null');
      }
      ws.pipeline = body.pipeline;
    }
    if (body.modes !== undefined) applyModesControl(ws, body.modes);
    return { ...workspaceRecord(ws), files: [...ws.files.keys()], pipeline: ws.pipeline };
  }, { public: true });
}

function removeThread(state, user, threadId) {
  state.runs.get(threadId)?.cancel();
  user.threads.delete(threadId);
  user.conversations.delete(threadId);
  user.traces.delete(threadId);
}
