// The personal writing-style library: styles per user, saved from a book's "文风.md" and imported into one.
import { HttpError, optionalText, requireText } from './http.mjs';
import { newId } from './state.mjs';
import { findWorkspace } from './workspaces.mjs';

export const STYLE_REL = '文风.md';

const record = (style) => ({ style_id: style.style_id, name: style.name, content: style.content });

export function addStyle(user, name, content, { id = newId('style') } = {}) {
  const style = { style_id: id, name, content };
  user.styles.unshift(style);
  return style;
}

function findStyle(user, id) {
  const style = user.styles.find((s) => s.style_id === id);
  if (!style) throw new HttpError(404, '文风不存在');
  return style;
}

function requireName(body) {
  const name = requireText(body, 'name').trim();
  if (!name) throw new HttpError(422, '文风名称不能为空');
  return name;
}

export function register(router) {
  router.add('GET', '/api/writing-styles', ({ user }) => user.styles.map(record));

  router.add('PATCH', '/api/writing-styles/:style', ({ user, params, body }) => {
    const name = requireName(body);
    const style = findStyle(user, params.style);
    style.name = name;
    return record(style);
  });

  // The books that imported the style keep their own copy of the card.
  router.add('DELETE', '/api/writing-styles/:style', ({ user, params }) => {
    const style = findStyle(user, params.style);
    user.styles = user.styles.filter((s) => s !== style);
    return { ok: true };
  });

  router.add('POST', '/api/workspaces/:ws/writing-style/save', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const name = requireName(body);
    const targetId = optionalText(body, 'target_style_id');
    const content = ws.files.get(STYLE_REL);
    if (content === undefined || !content.trim()) throw new HttpError(409, '当前作品还没有文风，无法保存');
    if (targetId === undefined) return record(addStyle(user, name, content));
    const target = findStyle(user, targetId);
    Object.assign(target, { name, content });
    user.styles = [target, ...user.styles.filter((s) => s !== target)];
    return record(target);
  });

  router.add('POST', '/api/workspaces/:ws/writing-style/import', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const style = findStyle(user, requireText(body, 'style_id'));
    ws.files.set(STYLE_REL, style.content);
    return { content: style.content };
  });
}
