import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

async function waitUntil(check, ms = 5000) {
  const until = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > until) throw new Error('the condition never held');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

test('fault injection', async (t) => {
  const svc = await withService(t);

  await t.test('answers each injected status, body and headers in place of the call', async () => {
    const cases = [
      { fault: { status: 500, body: '{"detail":"  服务器忙  "}' }, status: 500, text: '{"detail":"  服务器忙  "}', type: /json/ },
      { fault: { status: 422, body: { detail: { message: '对象错误', code: 'x' } } }, status: 422, text: '{"detail":{"message":"对象错误","code":"x"}}', type: /json/ },
      { fault: { status: 400, body: '{"detail":42}' }, status: 400, text: '{"detail":42}', type: /json/ },
      { fault: { status: 204 }, status: 204, text: '', type: undefined },
      { fault: { status: 200, body: '' }, status: 200, text: '', type: undefined },
      { fault: { status: 200, body: '<html>proxy</html>' }, status: 200, text: '<html>proxy</html>', type: /text\/plain/ },
      { fault: { status: 502, body: 'x', headers: { 'content-type': 'text/html', 'x-trace': 'abc' } }, status: 502, text: 'x', type: /text\/html/ },
    ];
    for (const { fault, status, text, type } of cases) {
      await svc.reset();
      const c = await svc.client().login();
      assert.equal((await svc.control.post('/__control/fault', { path: '/api/init', ...fault })).status, 200);
      const res = await c.get('/api/init');
      assert.equal(res.status, status, JSON.stringify(fault));
      assert.equal(res.text, text);
      if (type) assert.match(res.headers.get('content-type'), type);
      if (fault.headers) assert.equal(res.headers.get('x-trace'), 'abc');
    }
  });

  await t.test('matches by method, prefix or regex, and stops after its times', async () => {
    await svc.reset();
    const c = await svc.client().login();
    await svc.control.post('/__control/fault', { method: 'post', path: '^/api/workspaces$', status: 503, body: '{"detail":"忙"}', times: 2 });
    assert.equal((await c.get('/api/workspaces')).status, 200, 'other method passes');
    assert.equal((await c.post('/api/workspaces', { title: 'a' })).status, 503);
    assert.equal((await c.post('/api/workspaces', { title: 'a' })).status, 503);
    assert.equal((await c.post('/api/workspaces', { title: 'a' })).status, 200, 'third call is served');
    await svc.control.post('/__control/fault', { path: '/api/me', status: 418, body: '{}' });
    assert.equal((await c.get('/api/me/billing')).status, 418, 'prefix match');
    assert.equal((await c.get('/api/init')).status, 200);
    await svc.control.del('/__control/fault');
    assert.equal((await c.get('/api/me/billing')).status, 200, 'cleared');
  });

  await t.test('a delay without a status slows the real answer', async () => {
    await svc.reset();
    const c = await svc.client().login();
    await svc.control.post('/__control/fault', { path: '/api/init', delayMs: 150, times: 1 });
    const started = Date.now();
    const res = await c.get('/api/init');
    assert.ok(Date.now() - started >= 140);
    assert.equal(res.json.workspaces.length, 1);
  });

  await t.test('a held request waits for its release, then answers as the fault says; clearing the faults lets it go too', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const { id } = (await svc.control.post('/__control/fault', { path: '/api/init', hold: true, status: 502, body: '{"detail":"Bad Gateway"}', times: 1 })).json;
    let answered = null;
    const held = c.get('/api/init').then((res) => (answered = res));
    await waitUntil(async () => (await svc.control.get('/__control/faults')).json[0].held === 1);
    assert.equal((await c.get('/api/init')).status, 200, 'a later request is not held');
    assert.equal(answered, null);
    assert.deepEqual((await svc.control.post('/__control/fault/release', { id })).json, { released: 1 });
    assert.equal((await held).status, 502);

    await svc.control.post('/__control/fault', { path: '/api/init', hold: true, times: 1 });
    const cleared = c.get('/api/init');
    await waitUntil(async () => (await svc.control.get('/__control/faults')).json.at(-1).held === 1);
    await svc.control.del('/__control/fault');
    assert.equal((await cleared).status, 200);
  });

  await t.test('a reset breaks the answer off halfway through its announced body', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const body = { detail: '半截'.repeat(100) };
    await svc.control.post('/__control/fault', { path: '/api/init', reset: true, body, times: 1 });
    const res = await fetch(`${svc.url}/api/init`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-length'), String(Buffer.byteLength(JSON.stringify(body))));
    await assert.rejects(res.text());
    assert.equal((await c.get('/api/init')).status, 200, 'the next call is served');
  });

  await t.test('an open fault keeps its answer going, with its cookie, until the client leaves, and counts it while it lasts', async () => {
    const piece = 'data: tick\n\n';
    for (const { everyMs, least } of [
      { everyMs: 20, least: 3 },
      { everyMs: undefined, least: 1 },
    ]) {
      await svc.reset();
      const headers = { 'content-type': 'text/event-stream', 'set-cookie': 'renewed=yes; Path=/' };
      await svc.control.post('/__control/fault', { path: '/api/held-stream', open: true, everyMs, headers, body: piece, times: 1 });
      const controller = new AbortController();
      const res = await fetch(`${svc.url}/api/held-stream`, { signal: controller.signal });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('set-cookie'), 'renewed=yes; Path=/');
      const reader = res.body.getReader();
      let text = '';
      const until = Date.now() + 300;
      while (Date.now() < until && text.length < least * piece.length) text += new TextDecoder().decode((await reader.read()).value);
      await new Promise((resolve) => setTimeout(resolve, 100));
      const answering = async () => (await svc.control.get('/__control/faults')).json[0].answering;
      assert.equal(await answering(), 1);
      controller.abort();
      await waitUntil(async () => (await answering()) === 0);
      assert.ok(text.length >= least * piece.length && text.startsWith(piece), JSON.stringify({ everyMs, text }));
      if (everyMs === undefined) assert.equal(text, piece, 'a quiet answer sends its body once');
    }
  });

  await t.test('a malformed fault is refused', async () => {
    for (const body of [{}, { path: '^(' }, { path: '/api', status: 99 }]) {
      assert.equal((await svc.control.post('/__control/fault', body)).status, 422, JSON.stringify(body));
    }
  });
});

test('a service started with late reads answers every bootstrap record that late, also after a reset, and nothing else', async (t) => {
  const svc = await withService(t, { late: { ms: 1000 } });
  for (const seed of ['default', 'engine']) {
    await svc.reset(seed);
    const c = await svc.client().login();
    const [book] = (await c.get('/api/init')).json.workspaces;
    const started = Date.now();
    let answered = false;
    const boot = c.get(`/api/workspaces/${encodeURIComponent(book.workspace_id)}/bootstrap`).then((res) => ((answered = true), res));
    assert.equal((await c.get('/api/init')).status, 200);
    assert.equal(answered, false, `${seed}: the book list waited for the late bootstrap`);
    assert.equal((await boot).status, 200);
    assert.ok(Date.now() - started >= 990, `${seed}: the bootstrap was not late`);
  }
});

test('request log and reset', async (t) => {
  const svc = await withService(t);

  await t.test('records method, path, sorted body, content type, cookie presence and status', async () => {
    await svc.reset();
    const c = svc.client();
    await c.post('/api/auth/login', { username: 'writer', password: 'writer-pass' });
    await c.get('/api/auth/me');
    await svc.control.post('/__control/fault', { path: '/api/init', status: 500, body: '{}' });
    await c.get('/api/init?x=1');
    const { requests } = (await svc.control.get('/__control/log')).json;
    assert.deepEqual(
      requests.map((r) => [r.method, r.path, r.has_cookie, r.status, r.faulted]),
      [
        ['POST', '/api/auth/login', false, 200, false],
        ['GET', '/api/auth/me', true, 200, false],
        ['GET', '/api/init', true, 500, true],
      ],
    );
    assert.equal(requests[0].body, '{"password":"writer-pass","username":"writer"}');
    assert.match(requests[0].content_type, /application\/json/);
    assert.equal(requests[1].body, null);
    assert.equal(requests[2].query, '?x=1');
    await svc.control.del('/__control/log');
    assert.deepEqual((await svc.control.get('/__control/log')).json.requests, []);
  });

  await t.test('a full log drops its oldest entries while their numbers go on rising', async () => {
    await svc.reset();
    const c = svc.client();
    for (let k = 0; k < 5010; k += 1) await c.get('/api/auth/me');
    const { requests } = (await svc.control.get('/__control/log')).json;
    assert.equal(requests.length, 5000);
    const seqs = requests.map((r) => r.seq);
    assert.ok(seqs.every((n, i) => i === 0 || n === seqs[i - 1] + 1), 'the numbers are not consecutive');
    assert.ok(seqs[0] > 10, `the oldest kept entry is number ${seqs[0]}`);
  });

  await t.test('reset returns to the seed, ends sessions and clears faults; an unknown seed is refused', async () => {
    await svc.reset();
    const c = await svc.client().login();
    await c.post('/api/workspaces', { title: '临时' });
    await svc.control.post('/__control/fault', { path: '/api/init', status: 500, body: '{}' });
    const info = await svc.reset('default');
    assert.deepEqual(info.users, [{ username: 'writer', password: 'writer-pass' }]);
    assert.equal((await c.get('/api/init')).status, 401);
    await c.login();
    assert.deepEqual((await c.get('/api/init')).json.workspaces.map((w) => w.title), ['示例作品']);
    assert.equal((await svc.control.post('/__control/reset', { seed: 'nope' })).status, 404);
  });

  await t.test('has_api_key and is_admin toggle what me answers', async () => {
    await svc.reset();
    const c = await svc.client().login();
    await svc.control.post('/__control/user', { has_api_key: false, is_admin: true });
    assert.deepEqual((await c.get('/api/auth/me')).json, { username: 'writer', is_admin: true, has_api_key: false });
  });
});

test('a body that is not JSON is refused', async (t) => {
  const svc = await withService(t);
  await svc.reset();
  const res = await fetch(`${svc.url}/api/auth/login`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: 'username=writer' });
  assert.equal(res.status, 415);
  const bad = await fetch(`${svc.url}/api/auth/login`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{' });
  assert.equal(bad.status, 422);
  assert.equal((await fetch(`${svc.url}/api/nowhere`)).status, 404);
  assert.equal((await fetch(`${svc.url}/api/init`, { method: 'PUT' })).status, 405);
});

test('the control interface refuses what a foreign page could send', async (t) => {
  const svc = await withService(t);
  await svc.reset();
  const form = await fetch(`${svc.url}/__control/reset`, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: '' });
  assert.equal(form.status, 415);
  // A name other than loopback, as after DNS rebinding, is refused before any route.
  const http = await import('node:http');
  const status = await new Promise((resolve, reject) => {
    const req = http.request(`${svc.url}/__control/log`, { headers: { host: 'attacker.example:80' } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
  assert.equal(status, 421);
});
