// A small client for the stand-in's own tests: keeps one cookie jar, sends JSON like the host does.
import { startService } from './server.mjs';

export class Client {
  constructor(url) {
    this.url = url;
    this.jar = new Map(); // name -> { value, maxAge }
  }

  async call(method, path, body) {
    const headers = {};
    if (body !== undefined || path.startsWith('/__control/')) headers['content-type'] = 'application/json';
    const cookie = this.cookieHeader();
    if (cookie) headers.cookie = cookie;
    const res = await fetch(this.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    for (const line of res.headers.getSetCookie()) this.store(line);
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, text, json, setCookies: res.headers.getSetCookie() };
  }

  cookieHeader() {
    return [...this.jar].map(([name, c]) => `${name}=${c.value}`).join('; ');
  }

  /**
   * Starts a POST whose body streams: `until(text)` resolves once the body so far holds `text`, `done` with the
   * whole body. A test then acts on what the service has said, not after a guessed delay.
   */
  stream(path, body) {
    let received = '';
    let ended = false;
    const waiters = [];
    const settle = () => {
      for (let i = waiters.length - 1; i >= 0; i--) {
        const w = waiters[i];
        if (received.includes(w.text)) w.resolve();
        else if (ended) w.reject(new Error(`the stream ended without ${JSON.stringify(w.text)}`));
        else continue;
        waiters.splice(i, 1);
      }
    };
    const headers = { 'content-type': 'application/json' };
    const cookie = this.cookieHeader();
    if (cookie) headers.cookie = cookie;
    const done = (async () => {
      try {
        const res = await fetch(this.url + path, { method: 'POST', headers, body: JSON.stringify(body) });
        const decoder = new TextDecoder();
        for await (const piece of res.body) {
          received += decoder.decode(piece, { stream: true });
          settle();
        }
        return received;
      } finally {
        ended = true;
        settle();
      }
    })();
    const until = (text) =>
      new Promise((resolve, reject) => {
        waiters.push({ text, resolve, reject });
        settle();
      });
    return { until, done };
  }

  store(line) {
    const [pair, ...attrs] = line.split(';').map((s) => s.trim());
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq);
    const maxAge = attrs.find((a) => /^max-age=/i.test(a));
    const seconds = maxAge ? Number(maxAge.split('=')[1]) : null;
    if (seconds !== null && seconds <= 0) this.jar.delete(name);
    else this.jar.set(name, { value: pair.slice(eq + 1), maxAge: seconds });
  }

  get = (path) => this.call('GET', path);
  post = (path, body) => this.call('POST', path, body);
  put = (path, body) => this.call('PUT', path, body);
  patch = (path, body) => this.call('PATCH', path, body);
  del = (path) => this.call('DELETE', path);

  async login(username = 'writer', password = 'writer-pass') {
    const res = await this.post('/api/auth/login', { username, password });
    if (res.status !== 200) throw new Error(`login failed: ${res.status} ${res.text}`);
    return this;
  }
}

// Starts a service for one test file; every test resets it to the seed it needs.
export async function withService(t, options) {
  const service = await startService(options);
  t.after(() => service.close());
  return {
    url: service.url,
    client: () => new Client(service.url),
    control: new Client(service.url),
    async reset(seed = 'default') {
      const res = await new Client(service.url).post('/__control/reset', { seed });
      if (res.status !== 200) throw new Error(`reset failed: ${res.text}`);
      return res.json;
    },
  };
}

// Splits a server-sent event text into {type, data} as the front end frames it.
export function parseEvents(text) {
  return text
    .split('\n\n')
    .slice(0, -1)
    .map((block) => {
      let type = '';
      let data = '';
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) type = line.slice(7).trim();
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      return type && data ? { type, data: JSON.parse(data) } : null;
    })
    .filter(Boolean);
}
