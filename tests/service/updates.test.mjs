import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

test('updates area', async (t) => {
  const svc = await withService(t);

  await t.test('offers nothing after a reset, then serves what the control sets, with its own address', async () => {
    await svc.reset();
    const c = svc.client();
    const idle = await fetch(svc.url + '/releases/latest.json');
    assert.equal(idle.status, 204);
    assert.equal(await idle.text(), '');

    const manifest = { version: '0.2.0', notes: '修复', url: '{origin}/releases/files/p.bin', signature: 's' };
    const set = await svc.control.post('/__control/updates', { manifest, files: { 'p.bin': Buffer.from([0, 1, 255]).toString('base64') } });
    assert.equal(set.status, 200);
    const served = await c.get('/releases/latest.json');
    assert.equal(served.status, 200);
    assert.deepEqual(served.json, { ...manifest, url: `${svc.url}/releases/files/p.bin` });
    const file = await fetch(`${svc.url}/releases/files/p.bin`);
    assert.equal(file.status, 200);
    assert.deepEqual([...new Uint8Array(await file.arrayBuffer())], [0, 1, 255]);
    assert.equal((await fetch(`${svc.url}/releases/files/other`)).status, 404);

    await svc.control.post('/__control/updates', { status: 500, raw: 'not json' });
    const broken = await fetch(svc.url + '/releases/latest.json');
    assert.equal(broken.status, 500);
    assert.equal(await broken.text(), 'not json');

    await svc.reset();
    assert.equal((await fetch(svc.url + '/releases/latest.json')).status, 204);
  });

  await t.test('logs the Accept and User-Agent of each request', async () => {
    await svc.reset();
    await svc.control.del('/__control/log');
    await fetch(svc.url + '/releases/latest.json', { headers: { accept: 'application/json', 'user-agent': 'quelt-updater/0.1.68' } });
    const { requests } = (await svc.control.get('/__control/log')).json;
    const entry = requests.find((r) => r.path === '/releases/latest.json');
    assert.equal(entry.accept, 'application/json');
    assert.equal(entry.user_agent, 'quelt-updater/0.1.68');
    assert.equal(entry.has_cookie, false);
    assert.equal(entry.status, 204);
  });
});
