// The update endpoint and its packages: GET /releases/latest.json and GET /releases/files/:name, both public.
// Driven by POST /__control/updates; after a reset nothing is offered (the manifest answers 204).
import { HttpError, Stream, requireObject } from './http.mjs';

function updatesOf(state) {
  state.updates ??= { status: 204, manifest: null, raw: null, files: new Map() };
  return state.updates;
}

function send(res, status, body, type) {
  const headers = { 'cache-control': 'no-store' };
  if (body !== null) {
    headers['content-type'] = type;
    headers['content-length'] = body.length;
  }
  res.writeHead(status, headers);
  res.end(body ?? undefined);
}

export function register(router) {
  const open = { public: true };

  // "{origin}" in the manifest stands for this service's own address, so package URLs point back here.
  router.add('GET', '/releases/latest.json', ({ state }) => new Stream(async (res, req) => {
    const updates = updatesOf(state);
    if (updates.status === 204) return send(res, 204, null);
    const text = updates.raw ?? JSON.stringify(updates.manifest ?? {});
    const body = Buffer.from(text.replaceAll('{origin}', `http://${req.headers.host}`));
    send(res, updates.status, body, 'application/json');
  }), open);

  router.add('GET', '/releases/files/:name', ({ state, params }) => new Stream(async (res) => {
    const file = updatesOf(state).files.get(params.name);
    if (!file) return send(res, 404, Buffer.from('not found'), 'text/plain');
    send(res, 200, file, 'application/octet-stream');
  }), open);

  // {status?, manifest? (object) | raw? (text), files?: {name: Base64}}; files are added to those held.
  router.add('POST', '/__control/updates', ({ state, body }) => {
    requireObject(body);
    const updates = updatesOf(state);
    if (body.status !== undefined) {
      if (!Number.isInteger(body.status) || body.status < 100 || body.status > 599) throw new HttpError(422, 'status 必须是 100 到 599 的整数');
      updates.status = body.status;
    } else if (body.manifest !== undefined || body.raw !== undefined) {
      updates.status = 200;
    }
    if (body.manifest !== undefined) {
      updates.manifest = body.manifest;
      updates.raw = null;
    }
    if (typeof body.raw === 'string') updates.raw = body.raw;
    for (const [name, data] of Object.entries(body.files ?? {})) {
      if (typeof data !== 'string') throw new HttpError(422, `文件 ${name} 必须是 Base64 文本`);
      updates.files.set(name, Buffer.from(data, 'base64'));
    }
    return { status: updates.status, files: [...updates.files.keys()] };
  }, open);
}
