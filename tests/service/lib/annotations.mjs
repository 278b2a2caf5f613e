// Annotations: a list per book (`ws.annotations`, in creation order), the dispatch that turns the pending ones
// into one task for the generator, and the resolution of that task's annotations when its run completes.
import { randomBytes } from 'node:crypto';
import { HttpError, optionalText, requireObject, requireText } from './http.mjs';
import { nowIso } from './state.mjs';
import { findWorkspace } from './workspaces.mjs';

export const LABELS = { abstract: '抽象设定', contradiction: '前后矛盾', custom: '自定义' };
export const STATUSES = ['pending', 'resolved', 'invalid'];
// The marker that ends a dispatched prompt; the chat list hides it, so ids keep to its character set.
export const MARKER = /\n\n<!-- annotation-ids: ([A-Za-z0-9,-]+) -->$/;

export const annotationsOf = (ws) => (ws.annotations ??= []);

/** An id of ASCII letters, digits and hyphens only. */
export const newAnnotationId = () => `ann-${randomBytes(6).toString('hex')}`;

const blank = (text) => typeof text !== 'string' || text.trim() === '';

// Whitespace and the Markdown markers a rendered quote never holds are left out on both sides of the test.
const IGNORED = /[\s#*_`>|~[\]!+-]/gu;
const bare = (text) => text.replace(IGNORED, '');

/** Whether the quote still occurs in the book's copy of its file. */
export function quoteStands(ws, annotation) {
  const markdown = ws.files.get(annotation.artifact_rel);
  if (markdown === undefined) return false;
  const quote = bare(annotation.quote);
  return quote !== '' && bare(markdown).includes(quote);
}

function findAnnotation(ws, id) {
  const annotation = annotationsOf(ws).find((a) => a.id === id);
  if (!annotation) throw new HttpError(404, '标注不存在');
  return annotation;
}

function anchorOf(body) {
  const quote = optionalText(body, 'quote') ?? '';
  if (blank(quote)) throw new HttpError(422, '引用的原文不能为空');
  return {
    quote,
    context_before: optionalText(body, 'context_before') ?? '',
    context_after: optionalText(body, 'context_after') ?? '',
  };
}

function taskText(records) {
  const lines = ['请按以下读者标注逐条修改对应产物，改完后简要说明每条的处理：'];
  records.forEach((a, i) => {
    lines.push('', `${i + 1}. 【${a.artifact_rel}】${LABELS[a.label] ?? a.label}`, `   原文：「${a.quote.replace(/\s+/g, ' ').trim()}」`);
    if (!blank(a.note)) lines.push(`   意见：${a.note.trim()}`);
  });
  return `${lines.join('\n')}\n\n<!-- annotation-ids: ${records.map((a) => a.id).join(',')} -->`;
}

/** A completed run whose prompt ends in the marker resolves the annotations it lists. */
export function resolveDispatched(ws, prompt) {
  const match = MARKER.exec(prompt ?? '');
  if (!match || !ws) return;
  const ids = new Set(match[1].split(','));
  for (const annotation of annotationsOf(ws)) if (ids.has(annotation.id)) annotation.status = 'resolved';
}

export function register(router) {
  router.add('GET', '/api/workspaces/:ws/annotations', ({ user, params }) => ({
    annotations: annotationsOf(findWorkspace(user, params.ws)),
  }));

  router.add('POST', '/api/workspaces/:ws/annotations', ({ state, user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const rel = requireText(body, 'artifact_rel');
    if (!ws.files.has(rel)) throw new HttpError(404, `产物不存在：${rel}`);
    const label = requireText(body, 'label');
    if (!(label in LABELS)) throw new HttpError(422, `未知的标签 ${label}`);
    const note = optionalText(body, 'note');
    if (label === 'custom' && blank(note)) throw new HttpError(422, '自定义标注必须写意见');
    const annotation = {
      id: newAnnotationId(),
      artifact_rel: rel,
      label,
      ...(blank(note) ? {} : { note }),
      ...anchorOf(body),
      status: 'pending',
      created_at: nowIso(state),
    };
    annotationsOf(ws).push(annotation);
    return annotation;
  });

  router.add('PUT', '/api/workspaces/:ws/annotations/:id', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const annotation = findAnnotation(ws, params.id);
    const reanchor = requireObject(body).reanchor;
    if (!reanchor || typeof reanchor !== 'object' || Array.isArray(reanchor)) throw new HttpError(422, '缺少字段 reanchor');
    Object.assign(annotation, anchorOf(reanchor), { status: 'pending' });
    return annotation;
  });

  router.add('DELETE', '/api/workspaces/:ws/annotations/:id', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    const annotation = findAnnotation(ws, params.id);
    ws.annotations = annotationsOf(ws).filter((a) => a !== annotation);
    return { ok: true };
  });

  router.add('POST', '/api/workspaces/:ws/annotations/clear', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const { statuses } = requireObject(body);
    if (!Array.isArray(statuses)) throw new HttpError(422, 'statuses 必须是状态列表');
    const unknown = statuses.find((s) => !STATUSES.includes(s));
    if (unknown !== undefined) throw new HttpError(422, `未知的状态 ${unknown}`);
    const before = annotationsOf(ws).length;
    ws.annotations = annotationsOf(ws).filter((a) => !statuses.includes(a.status));
    return { deleted: before - ws.annotations.length };
  });

  router.add('POST', '/api/workspaces/:ws/annotations/dispatch', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    const pending = annotationsOf(ws).filter((a) => a.status === 'pending');
    if (pending.length === 0) throw new HttpError(409, '没有待处理的标注');
    let invalidated = 0;
    for (const annotation of pending) {
      if (quoteStands(ws, annotation)) continue;
      annotation.status = 'invalid';
      invalidated += 1;
    }
    const rest = pending.filter((a) => a.status === 'pending');
    if (rest.length === 0) throw new HttpError(409, `没有待处理的标注：${invalidated} 条的原文已变化，转为已失效`);
    return { message: taskText(rest), invalidated };
  });
}

export function registerControl(router, userFor) {
  const open = { public: true };
  const bookOf = (state, body) => {
    const user = userFor(state, body);
    const id = optionalText(body, 'workspace_id');
    if (id === undefined) {
      if (!user.workspaces[0]) throw new HttpError(404, '没有作品');
      return user.workspaces[0];
    }
    return findWorkspace(user, id);
  };

  // Records as given: any status, created_at may be left out; a missing id is made.
  router.add('POST', '/__control/annotations', ({ state, body = {} }) => {
    const ws = bookOf(state, body);
    if (!Array.isArray(body.annotations)) throw new HttpError(422, 'annotations 必须是列表');
    const added = body.annotations.map((record) => {
      if (!record || typeof record !== 'object' || Array.isArray(record)) throw new HttpError(422, '每条标注必须是对象');
      return { ...record, id: typeof record.id === 'string' ? record.id : newAnnotationId() };
    });
    annotationsOf(ws).push(...added);
    return { annotations: added };
  }, open);

  router.add('POST', '/__control/annotations/:id', ({ state, params, body = {} }) => {
    const user = userFor(state, body);
    const status = requireText(body, 'status');
    for (const ws of user.workspaces) {
      const annotation = annotationsOf(ws).find((a) => a.id === params.id);
      if (annotation) {
        annotation.status = status;
        return annotation;
      }
    }
    throw new HttpError(404, '标注不存在');
  }, open);
}

/**
 * The demo book's annotations: one of each status on 总纲 (each quote present, so all three are painted), a
 * pending one on 卷纲/第1卷, an invalid one on 正文/第1章 whose quote is gone, and one record without created_at.
 */
export function addSeedAnnotations(ws) {
  const at = (minute) => `2026-03-01T09:${String(minute).padStart(2, '0')}:00.000Z`;
  const record = (id, rel, label, quote, status, extra = {}) => {
    const text = ws.files.get(rel) ?? '';
    const i = text.indexOf(quote);
    return {
      id,
      artifact_rel: rel,
      label,
      quote,
      context_before: i >= 0 ? text.slice(Math.max(0, i - 40), i).replace(/[#*|]/g, '') : '',
      context_after: i >= 0 ? text.slice(i + quote.length, i + quote.length + 40).replace(/[#*|]/g, '') : '',
      status,
      ...extra,
    };
  };
  annotationsOf(ws).push(
    record('ann-seed-outline-pending', '总纲.md', 'contradiction', '揭开失踪船队的去向', 'pending', {
      note: '第二卷的卷末爽点和卷纲对不上',
      created_at: at(1),
    }),
    record('ann-seed-outline-resolved', '总纲.md', 'abstract', '十年后回到雾岛的邮差', 'resolved', { created_at: at(2) }),
    record('ann-seed-outline-invalid', '总纲.md', 'abstract', '灯塔重新亮起', 'invalid', { created_at: at(3) }),
    record('ann-seed-volume-pending', '卷纲/第1卷.md', 'custom', '灯塔重新亮起，雾退出港口', 'pending', {
      note: '退雾要有代价',
      created_at: at(4),
    }),
    record('ann-seed-text-invalid', '正文/第1章 雾起.md', 'abstract', '雾从山顶上滚下来，盖住了整条街', 'invalid', {
      created_at: at(5),
    }),
    record('ann-seed-style-undated', '文风.md', 'custom', '动作多于形容', 'pending', { note: '对白也要短' }),
  );
}
