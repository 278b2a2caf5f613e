// The test-only control interface: reset to a seed, inject faults, read the request log, toggle accounts.
import { HttpError, requireText, sortedJson } from './http.mjs';
import { addInvitation } from './state.mjs';
import { userInfo } from './auth.mjs';

export function userFor(state, body) {
  const name = body?.username;
  const user = name === undefined ? state.users.values().next().value : state.users.get(name);
  if (!user) throw new HttpError(404, name === undefined ? '没有用户' : `用户 ${name} 不存在`);
  return user;
}

// Faults match a method (any when absent) and a raw path: a prefix, or a regular expression when it starts with "^".
// A fault answers its status and body, or with `reset` breaks off mid-body (status 200 unless given). With `hold`
// the request it takes waits until the fault is released (or the faults are cleared), then goes on as the fault says.
// With `open` the answer (status 200 unless given) is not ended after its body: the connection stays until the
// client closes it, the body sent again every `everyMs` when given (a stream that keeps sending, or goes quiet);
// `answering` counts its answers whose connection is still open.
export function compileFault(body, id) {
  const path = requireText(body, 'path');
  let test;
  if (path.startsWith('^')) {
    let re;
    try {
      re = new RegExp(path);
    } catch {
      throw new HttpError(422, `path 不是有效的正则表达式: ${path}`);
    }
    test = (p) => re.test(p);
  } else {
    test = (p) => p.startsWith(path);
  }
  const numberOr = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  if (body.status !== undefined && !(Number.isInteger(body.status) && body.status >= 100 && body.status <= 599)) {
    throw new HttpError(422, 'status 必须是 100 到 599 的整数');
  }
  return {
    id,
    method: typeof body.method === 'string' ? body.method.toUpperCase() : null,
    path,
    test,
    status: body.status, // absent: only delay, then answer normally
    body: typeof body.body === 'string' ? body.body : body.body === undefined ? '' : JSON.stringify(body.body),
    headers: body.headers && typeof body.headers === 'object' ? body.headers : {},
    delayMs: Math.max(0, numberOr(body.delayMs, 0)),
    times: numberOr(body.times, Infinity),
    // The connection breaks off halfway through the body, its full length announced (a reset mid-body).
    reset: body.reset === true,
    open: body.open === true,
    everyMs: Math.max(0, numberOr(body.everyMs, 0)),
    answering: 0,
    hold: body.hold === true,
    released: false,
    waiters: [],
  };
}

/** Waits while the fault holds its requests. */
export function heldBy(fault) {
  if (!fault.hold || fault.released) return null;
  return new Promise((resolve) => fault.waiters.push(resolve));
}

/** Lets the requests held by the fault with this id (every fault when none is given) go on. */
export function releaseFaults(faults, id) {
  let released = 0;
  for (const fault of faults) {
    if (id !== undefined && fault.id !== id) continue;
    fault.released = true;
    released += fault.waiters.length;
    for (const resolve of fault.waiters.splice(0)) resolve();
  }
  return released;
}

export function takeFault(faults, method, path) {
  const fault = faults.find((f) => f.times > 0 && (!f.method || f.method === method) && f.test(path));
  if (fault) fault.times -= 1;
  return fault ?? null;
}

export function faultHeaders(fault) {
  const headers = { ...fault.headers };
  const named = Object.keys(headers).some((k) => k.toLowerCase() === 'content-type');
  if (!named && fault.body !== '') {
    let json = true;
    try {
      JSON.parse(fault.body);
    } catch {
      json = false;
    }
    headers['content-type'] = json ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8';
  }
  return headers;
}

export function logEntry(method, path, query, rawBody, headers) {
  let body = null;
  if (rawBody !== '') {
    try {
      body = sortedJson(JSON.parse(rawBody));
    } catch {
      body = rawBody;
    }
  }
  return {
    method,
    path,
    query,
    body,
    content_type: headers['content-type'] ?? null,
    has_cookie: Boolean(headers.cookie),
    accept: headers.accept ?? null,
    user_agent: headers['user-agent'] ?? null,
    status: null,
    faulted: false,
    at: new Date().toISOString(),
  };
}

// service: the running instance's handle (state, faults, log, reset).
export function register(router, service) {
  const open = { public: true };
  router.add('POST', '/__control/reset', ({ body }) => service.reset(body?.seed ?? 'default'), open);

  router.add('GET', '/__control/faults', () => service.faults.map(({ test, waiters, ...f }) => ({ ...f, times: f.times === Infinity ? null : f.times, held: waiters.length })), open);
  router.add('POST', '/__control/fault', ({ body }) => {
    const fault = compileFault(body, ++service.faultSeq);
    service.faults.push(fault);
    return { id: fault.id };
  }, open);
  router.add('POST', '/__control/fault/release', ({ body }) => ({ released: releaseFaults(service.faults, body?.id) }), open);
  router.add('DELETE', '/__control/fault', () => {
    releaseFaults(service.faults);
    service.faults.length = 0;
    return { ok: true };
  }, open);

  router.add('GET', '/__control/log', () => ({ requests: service.log }), open);
  router.add('DELETE', '/__control/log', () => {
    service.log.length = 0;
    return { ok: true };
  }, open);

  router.add('POST', '/__control/user', ({ body = {} }) => {
    const user = userFor(service.state, body);
    if (typeof body.has_api_key === 'boolean') user.has_api_key = body.has_api_key;
    if (typeof body.is_admin === 'boolean') user.is_admin = body.is_admin;
    return userInfo(user);
  }, open);

  router.add('POST', '/__control/sessions/expire', ({ body = {} }) => {
    const user = userFor(service.state, body);
    for (const [token, s] of service.state.sessions) if (s.username === user.username) service.state.sessions.delete(token);
    return { ok: true };
  }, open);

  router.add('POST', '/__control/invitations', ({ body }) => {
    const code = requireText(body, 'code');
    addInvitation(service.state, code, typeof body.grant === 'number' ? body.grant : 50, typeof body.uses === 'number' ? body.uses : 1);
    return { code };
  }, open);
}
