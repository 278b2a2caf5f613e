import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

test('session cookies', async (t) => {
  const svc = await withService(t);

  await t.test('sign-in sets a persistent HttpOnly session cookie and me answers the account', async () => {
    await svc.reset();
    const c = svc.client();
    const res = await c.post('/api/auth/login', { username: ' writer ', password: 'writer-pass' });
    assert.equal(res.status, 200);
    assert.match(res.setCookies[0], /^quelt_session=[^;]+; Max-Age=\d+; Path=\/; HttpOnly/);
    assert.ok(c.jar.get('quelt_session').maxAge > 24 * 3600);
    assert.deepEqual((await c.get('/api/auth/me')).json, { username: 'writer', is_admin: false, has_api_key: true });
  });

  await t.test('a saved cookie still signs in from a new client, as after an app restart', async () => {
    await svc.reset();
    const first = await svc.client().login();
    const second = svc.client();
    second.jar = new Map(first.jar);
    assert.equal((await second.get('/api/init')).status, 200);
  });

  await t.test('without a valid session every account call answers 401 with a detail', async () => {
    await svc.reset();
    const c = svc.client();
    c.jar.set('quelt_session', { value: 'forged' });
    for (const path of ['/api/auth/me', '/api/init', '/api/me/billing']) {
      const res = await c.get(path);
      assert.equal(res.status, 401, path);
      assert.deepEqual(res.json, { detail: '未登录' });
    }
  });

  await t.test('logout expires the cookie and ends the session on the service', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const token = c.jar.get('quelt_session').value;
    const res = await c.post('/api/auth/logout');
    assert.equal(res.status, 200);
    assert.match(res.setCookies[0], /Max-Age=0/);
    assert.equal(c.jar.size, 0);
    c.jar.set('quelt_session', { value: token });
    assert.equal((await c.get('/api/auth/me')).status, 401);
  });

  await t.test('a wrong password answers 401 with the reason and sets no cookie', async () => {
    await svc.reset();
    const res = await svc.client().post('/api/auth/login', { username: 'writer', password: 'nope' });
    assert.equal(res.status, 401);
    assert.equal(res.json.detail, '用户名或密码错误');
    assert.deepEqual(res.setCookies, []);
  });
});

test('registration with invitation codes', async (t) => {
  const svc = await withService(t);

  await t.test('refuses each invalid form with a detail', async () => {
    await svc.reset('default');
    const cases = [
      { body: { code: 'NOPE', username: 'newbie', password: 'secret1' }, status: 400 },
      { body: { code: 'INVITE-2024', username: 'x ', password: 'secret1' }, status: 422 },
      { body: { code: 'INVITE-2024', username: 'newbie', password: '12345' }, status: 422 },
      { body: { code: 'INVITE-2024', username: 'writer', password: 'secret1' }, status: 409 },
      { body: { code: 'INVITE-2024', username: 'newbie' }, status: 422 },
    ];
    for (const { body, status } of cases) {
      const res = await svc.client().post('/api/auth/register', body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.equal(typeof res.json.detail, 'string');
    }
    // None of the refusals used the code up.
    assert.equal((await svc.client().post('/api/auth/register', { code: 'INVITE-2024', username: 'newbie', password: 'secret1' })).status, 200);
  });

  await t.test('signs the new account in, grants the code credits and uses the code up', async () => {
    await svc.reset('no-users');
    const c = svc.client();
    const res = await c.post('/api/auth/register', { code: ' INVITE-2024 ', username: ' 作者 ', password: '      ' });
    assert.equal(res.status, 200);
    assert.equal((await c.get('/api/auth/me')).json.username, '作者');
    const billing = (await c.get('/api/me/billing')).json;
    assert.equal(billing.balance, 50);
    assert.equal(billing.transactions[0].type, 'invite_grant');
    assert.deepEqual((await c.get('/api/init')).json.workspaces, []);
    const again = await svc.client().post('/api/auth/register', { code: 'INVITE-2024', username: 'other', password: 'secret1' });
    assert.equal(again.status, 400);
    // The password was kept exactly as typed, spaces included.
    assert.equal((await svc.client().post('/api/auth/login', { username: '作者', password: '      ' })).status, 200);
  });
});

test('password change', async (t) => {
  const svc = await withService(t);

  await t.test('refuses a wrong current password, a bad length and an unchanged password', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const cases = [
      [{ current_password: 'wrong', new_password: 'fresh-pass' }, 400],
      [{ current_password: 'writer-pass', new_password: '12345' }, 422],
      [{ current_password: 'writer-pass', new_password: 'x'.repeat(129) }, 422],
      [{ current_password: 'writer-pass', new_password: 'writer-pass' }, 422],
    ];
    for (const [body, status] of cases) {
      const res = await c.post('/api/auth/change-password', body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.ok(res.json.detail);
    }
    assert.equal((await c.post('/api/auth/change-password', { current_password: 'writer-pass', new_password: '😀'.repeat(6) })).status, 200);
  });

  await t.test('takes effect: old password refused, this device stays, other devices signed out', async () => {
    await svc.reset();
    const here = await svc.client().login();
    const elsewhere = await svc.client().login();
    assert.equal((await here.post('/api/auth/change-password', { current_password: 'writer-pass', new_password: 'fresh-pass' })).status, 200);
    assert.equal((await here.get('/api/auth/me')).status, 200);
    assert.equal((await elsewhere.get('/api/auth/me')).status, 401);
    assert.equal((await svc.client().post('/api/auth/login', { username: 'writer', password: 'writer-pass' })).status, 401);
    await svc.client().login('writer', 'fresh-pass');
  });
});
