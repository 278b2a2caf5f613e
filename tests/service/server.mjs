#!/usr/bin/env node
// The stand-in of the remote service: in memory, loopback only, with a control interface under /__control/.
// CLI: node server.mjs [--port N] [--seed NAME] [--late-ms N [--late-path PATH]]; the first line of stdout is
// "listening http://127.0.0.1:PORT".
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { HttpError, MAX_BODY_BYTES, MAX_CONTROL_BODY_BYTES, Reply, Router, Stream, parseCookies, readBody, sendError, sendJson } from './lib/http.mjs';
import { SESSION_COOKIE, createState, sessionUser } from './lib/state.mjs';
import { applySeed, seeds } from './lib/seeds.mjs';
import { compileFault, faultHeaders, heldBy, logEntry, releaseFaults, takeFault, userFor } from './lib/control.mjs';
import * as auth from './lib/auth.mjs';
import * as workspaces from './lib/workspaces.mjs';
import * as billing from './lib/billing.mjs';
import * as styles from './lib/styles.mjs';
import * as skills from './lib/skills.mjs';
import * as generate from './lib/generate.mjs';
import * as updates from './lib/updates.mjs';
import * as control from './lib/control.mjs';
import * as stages from './lib/stages.mjs';
import * as artifacts from './lib/artifacts.mjs';
import * as annotations from './lib/annotations.mjs';

const CONTROL_PREFIX = '/__control/';
const LOG_LIMIT = 5000;
// What --late-ms slows unless --late-path says otherwise: a book's bootstrap record.
export const LATE_PATH_DEFAULT = '^/api/workspaces/[^/]+/bootstrap$';

// `late` ({ms, path}) answers every request of that path (a prefix, or a regular expression when it starts with
// "^") ms late, for the service's whole life: a reset keeps it, and a fault on the same request comes after it.
export async function startService({ port = 0, seed = 'default', clock = () => new Date(), late = null } = {}) {
  const lateReads = late && late.ms > 0 ? compileFault({ path: late.path ?? LATE_PATH_DEFAULT, delayMs: late.ms }, 0) : null;
  const service = {
    state: null,
    seedInfo: null,
    faults: [],
    faultSeq: 0,
    // The log keeps its newest entries only; each entry's number goes on rising, so "sent since" stays readable.
    logSeq: 0,
    log: [],
    streamOptions: { delayMs: 0 },
    lateReads,
    reset(name) {
      if (!seeds[name]) throw new HttpError(404, `未知的种子 ${name}`);
      generate.cancelAll(this.state);
      this.state = createState(clock);
      this.seedInfo = { seed: name, ...applySeed(this.state, name) };
      releaseFaults(this.faults);
      this.faults.length = 0;
      this.log.length = 0;
      this.streamOptions = { delayMs: this.seedInfo.stream?.delayMs ?? 0 };
      return this.seedInfo;
    },
  };
  service.reset(seed);

  const router = new Router();
  auth.register(router);
  workspaces.register(router);
  workspaces.registerControl(router, userFor);
  stages.register(router);
  billing.register(router);
  billing.registerControl(router, userFor);
  styles.register(router);
  skills.register(router);
  skills.registerControl(router, userFor);
  generate.register(router, service);
  updates.register(router);
  artifacts.register(router);
  control.register(router, service);
  annotations.register(router);
  annotations.registerControl(router, userFor);

  const server = http.createServer((req, res) => {
    handle(service, router, req, res).catch((error) => {
      console.error('stand-in: unexpected failure', error);
      if (!res.headersSent) sendJson(res, 500, { detail: '内部错误' });
      else res.end();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    late: lateReads ? { ms: lateReads.delayMs, path: lateReads.path } : null,
    get seedInfo() {
      return service.seedInfo;
    },
    close() {
      generate.cancelAll(service.state);
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

async function handle(service, router, req, res) {
  const target = new URL(req.url, 'http://stand-in');
  const path = target.pathname;
  const method = req.method.toUpperCase();
  const isControl = path.startsWith(CONTROL_PREFIX);
  // Only loopback names: a page elsewhere that rebinds its own name to 127.0.0.1 gets nothing.
  const hostName = (req.headers.host ?? '').replace(/:\d+$/, '');
  if (!['127.0.0.1', 'localhost', '[::1]'].includes(hostName)) return sendJson(res, 421, { detail: 'Misdirected Request' });
  // A control change must carry JSON, which a cross-site form cannot send without asking first.
  if (isControl && method !== 'GET' && !/\bjson\b/i.test(req.headers['content-type'] ?? '')) {
    return sendJson(res, 415, { detail: '控制请求必须是 application/json' });
  }
  const rawBody = await readBody(req, isControl ? MAX_CONTROL_BODY_BYTES : MAX_BODY_BYTES).catch((error) => error);
  if (rawBody instanceof HttpError) return sendError(res, rawBody);

  let entry = null;
  if (!isControl) {
    entry = { seq: ++service.logSeq, ...logEntry(method, path, target.search, rawBody, req.headers) };
    service.log.push(entry);
    if (service.log.length > LOG_LIMIT) service.log.shift();
    res.on('finish', () => (entry.status = res.statusCode));
    if (service.lateReads?.test(path)) await new Promise((resolve) => setTimeout(resolve, service.lateReads.delayMs));
    const fault = takeFault(service.faults, method, path);
    if (fault) {
      await heldBy(fault);
      if (fault.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      if (fault.reset) {
        entry.faulted = true;
        const bytes = Buffer.from(fault.body);
        res.writeHead(fault.status ?? 200, { ...faultHeaders(fault), 'content-length': String(bytes.length) });
        res.write(bytes.subarray(0, bytes.length >> 1));
        // Once the half is on the wire, so the client sees a body that stops.
        return setTimeout(() => res.destroy(), 50);
      }
      if (fault.open) {
        entry.faulted = true;
        res.writeHead(fault.status ?? 200, faultHeaders(fault));
        res.write(fault.body);
        fault.answering += 1;
        res.on('close', () => (fault.answering -= 1));
        if (fault.everyMs > 0) {
          const again = setInterval(() => res.write(fault.body), fault.everyMs);
          res.on('close', () => clearInterval(again));
        }
        return;
      }
      if (fault.status !== undefined) {
        entry.faulted = true;
        res.writeHead(fault.status, faultHeaders(fault));
        return res.end(fault.status === 204 || fault.status === 304 ? undefined : fault.body);
      }
    }
  }

  try {
    const body = parseBody(rawBody, req.headers['content-type']);
    const { handler, open, params, pathKnown } = router.match(method, path);
    if (!handler) throw new HttpError(pathKnown ? 405 : 404, pathKnown ? 'Method Not Allowed' : 'Not Found');
    const { state } = service;
    const cookies = parseCookies(req.headers.cookie);
    const user = sessionUser(state, cookies[SESSION_COOKIE]);
    if (!open && !isControl && !user) throw new HttpError(401, '未登录');
    const result = await handler({ state, user, params, body, cookies, query: target.searchParams });
    if (result instanceof Stream) return await result.write(res, req);
    if (result instanceof Reply) {
      return sendJson(res, result.status, result.body, { ...result.headers, ...(result.cookies.length ? { 'set-cookie': result.cookies } : {}) });
    }
    sendJson(res, 200, result ?? { ok: true });
  } catch (error) {
    if (!(error instanceof HttpError)) throw error;
    sendError(res, error);
  }
}

// Bodies must be JSON; a body under another content type is refused, as a typed service would.
function parseBody(raw, contentType = '') {
  if (raw === '') return undefined;
  if (!/\bjson\b/i.test(contentType)) throw new HttpError(415, '请求体必须是 application/json');
  try {
    return JSON.parse(raw);
  } catch {
    throw new HttpError(422, '请求体不是有效的 JSON');
  }
}

function parseArgs(argv) {
  const args = { port: 0, seed: 'default', late: null };
  for (let i = 0; i < argv.length; i++) {
    const [key, inline] = argv[i].split('=', 2);
    const value = inline ?? argv[++i];
    if (key === '--port') args.port = Number(value);
    else if (key === '--seed') args.seed = value;
    else if (key === '--late-ms') args.late = { ...args.late, ms: Number(value) };
    else if (key === '--late-path') args.late = { ...args.late, path: value };
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) throw new Error('--port takes 0..65535');
  if (args.late && !(Number.isInteger(args.late.ms) && args.late.ms >= 0)) throw new Error('--late-ms takes a whole number of milliseconds');
  if (!seeds[args.seed]) throw new Error(`unknown seed ${args.seed}; known: ${Object.keys(seeds).join(', ')}`);
  return args;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (error) {
    console.error(`stand-in: ${error.message}`);
    process.exit(2);
  }
  const service = await startService(args);
  // One write, so a reader that sees the first line sees the credentials too.
  const info = service.seedInfo;
  const lines = [`listening ${service.url}`];
  if (service.late) lines.push(`late ${service.late.ms} ms ${service.late.path}`);
  for (const user of info.users) lines.push(`user ${user.username} password ${user.password}`);
  for (const code of info.invitations) lines.push(`invitation ${code}`);
  process.stdout.write(`${lines.join('\n')}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
