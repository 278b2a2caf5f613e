import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setServerUrl } from './settings-file.mjs';

test('setting the server address keeps other keys and survives a missing or damaged file', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelt-settings-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    ['kept keys', '{"cookie_jar":{"cookies":[1]},"server_url":"old"}', { cookie_jar: { cookies: [1] }, server_url: 'http://127.0.0.1:9' }],
    ['missing file', null, { server_url: 'http://127.0.0.1:9' }],
    ['damaged file', '{"cookie_jar":', { server_url: 'http://127.0.0.1:9' }],
    ['not an object', '[1,2]', { server_url: 'http://127.0.0.1:9' }],
  ];
  for (const [name, before, after] of cases) {
    const file = path.join(dir, name.replace(/ /g, '-'), 'com.quelt.quelt', 'settings.json');
    if (before !== null) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, before);
    }
    setServerUrl(file, 'http://127.0.0.1:9');
    const text = fs.readFileSync(file, 'utf8');
    assert.deepEqual(JSON.parse(text), after, name);
    assert.equal(text, `${JSON.stringify(after, null, 2)}\n`, `${name}: pretty-printed with two spaces`);
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['settings.json'], `${name}: no temporary file left`);
  }
});
