#!/usr/bin/env node
// Sets "server_url" in a settings.json, keeping its other keys; written atomically (temporary file, flush, rename).
// Usage: node settings-file.mjs FILE URL
import fs from 'node:fs';
import path from 'node:path';

export function setServerUrl(file, url) {
  let settings = {};
  try {
    const parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) settings = parsed;
  } catch {
    // A missing or damaged file reads as empty, as the host reads it.
  }
  settings.server_url = url;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  const fd = fs.openSync(temp, 'w', 0o600);
  try {
    fs.writeSync(fd, `${JSON.stringify(settings, null, 2)}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
}

if (process.argv[1] && import.meta.url === `file://${process.argv[1]}`) {
  const [file, url] = process.argv.slice(2);
  if (!file || !url) {
    console.error('usage: settings-file.mjs FILE URL');
    process.exit(2);
  }
  setServerUrl(file, url);
}
