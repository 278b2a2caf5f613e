// Routing, bodies, cookies and answers shared by every area of the stand-in.

export class HttpError extends Error {
  // detail: a text or an object (the service sends both forms).
  constructor(status, detail, headers = {}) {
    super(typeof detail === 'string' ? detail : JSON.stringify(detail));
    this.status = status;
    this.detail = detail;
    this.headers = headers;
  }
}

export const MAX_BODY_BYTES = 1 << 20;
// A control call may carry a whole run made at test time (a benchmark's hostile texts run to tens of MB).
export const MAX_CONTROL_BODY_BYTES = 64 << 20;

// A route pattern is split into segments; ":name" segments capture one percent-decoded path segment.
// The raw path is split before decoding, so an encoded "/" stays inside its id.
export class Router {
  constructor() {
    this.routes = [];
  }

  // Routes need a signed-in user unless added with { public: true }.
  add(method, pattern, handler, { public: open = false } = {}) {
    this.routes.push({ method, parts: pattern.split('/'), handler, open });
    return this;
  }

  match(method, rawPath) {
    const segments = rawPath.split('/');
    let pathKnown = false;
    for (const route of this.routes) {
      const params = matchParts(route.parts, segments);
      if (!params) continue;
      pathKnown = true;
      if (route.method === method) return { handler: route.handler, open: route.open, params };
    }
    return { handler: null, pathKnown };
  }
}

function matchParts(parts, segments) {
  if (parts.length !== segments.length) return null;
  const params = {};
  for (let i = 0; i < parts.length; i++) {
    if (parts[i].startsWith(':')) {
      if (segments[i] === '') return null;
      params[parts[i].slice(1)] = decodeSegment(segments[i]);
    } else if (parts[i] !== segments[i]) {
      return null;
    }
  }
  return params;
}

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw new HttpError(400, '路径编码无效');
  }
}

export function readBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, '请求体过大'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Compact JSON with every object's keys in ascending order, as the host sends bodies.
export function sortedJson(value) {
  return JSON.stringify(sortKeys(value));
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortKeys(value[key]);
    return out;
  }
  return value;
}

export function parseCookies(header) {
  const cookies = {};
  for (const part of (header ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (name && !(name in cookies)) cookies[name] = part.slice(eq + 1).trim();
  }
  return cookies;
}

export function sendJson(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(text);
}

export function sendError(res, error) {
  sendJson(res, error.status, { detail: error.detail }, error.headers);
}

// Field readers that turn a malformed body into a 422 with a detail, as a typed service would.
export function requireObject(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(422, '请求体必须是 JSON 对象');
  return body;
}

export function requireText(body, key) {
  const value = requireObject(body)[key];
  if (typeof value !== 'string') throw new HttpError(422, `缺少字段 ${key}`);
  return value;
}

export function optionalText(body, key) {
  const value = requireObject(body)[key];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new HttpError(422, `字段 ${key} 必须是文本`);
  return value;
}

// A handler answers a plain value (200 JSON), a Reply (status, cookies, headers) or a Stream.
export class Reply {
  constructor(body, { status = 200, cookies = [], headers = {} } = {}) {
    Object.assign(this, { body, status, cookies, headers });
  }
}

export class Stream {
  // write(res, req) owns the response until it ends it.
  constructor(write) {
    this.write = write;
  }
}
