import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiFetch, apiJson, apiJsonDetail, setUnauthorizedHandler } from './client';
import { httpAnswer, installFakeHost, type FakeHost } from './testing/serviceHost';

let host: FakeHost;
function withHost(answer: unknown) {
  host = installFakeHost(() => answer);
  return host;
}
const sentRequest = () => host.calls.at(-1)!.args.request as Record<string, unknown>;

afterEach(() => {
  host?.uninstall();
  setUnauthorizedHandler(null);
});

describe('apiFetch request', () => {
  it.each([
    ['an absent body', undefined, null],
    ['the empty text', '', null],
    ['the JSON text "null"', 'null', null],
    ['a text that is not JSON', 'plain words', 'plain words'],
    ['a JSON array text', '[1,"a"]', [1, 'a']],
    ['a JSON record text', '{"b":1,"a":null}', { b: 1, a: null }],
    ['a number value', 42, 42],
  ])('sends %s as its JSON value', async (_name, body, sent) => {
    withHost(httpAnswer(200));
    await apiFetch('/api/x', { method: 'POST', body });
    expect(sentRequest().body).toEqual(sent);
  });

  it.each([
    ['no headers', undefined, null],
    ['an empty object', {}, null],
    ['pairs with a repeated name (last wins)', [['X-A', '1'], ['X-A', '2'], ['X-B', '3']], { 'X-A': '2', 'X-B': '3' }],
    ['a plain object', { 'Content-Type': 'application/json' }, { 'Content-Type': 'application/json' }],
    ['a Headers object (lower-case names)', new Headers({ 'X-Trace': 't1' }), { 'x-trace': 't1' }],
  ])('gathers %s', async (_name, headers, sent) => {
    withHost(httpAnswer(200));
    await apiFetch('/api/x', { headers: headers as never });
    expect(sentRequest().headers).toEqual(sent);
  });

  it('calls http_request with GET by default, the path unchanged and no streaming', async () => {
    withHost(httpAnswer(200));
    await apiFetch('/api/workspaces/a b');
    expect(host.calls).toEqual([
      {
        cmd: 'http_request',
        args: { request: { path: '/api/workspaces/a b', method: 'GET', headers: null, body: null, stream: false } },
      },
    ]);
  });

  it('passes a lower-case method on unchanged', async () => {
    withHost(httpAnswer(200));
    await apiFetch('/api/x', { method: 'patch' });
    expect(sentRequest().method).toBe('patch');
  });
});

describe('apiFetch answer', () => {
  it.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
  ])('status %i is ok: %s', async (status, ok) => {
    withHost(httpAnswer(status, '{}'));
    expect((await apiFetch('/api/x')).ok).toBe(ok);
  });

  it('wraps status, headers and body', async () => {
    withHost(httpAnswer(201, 'hello', { 'content-type': 'text/plain' }));
    const response = await apiFetch('/api/x');
    expect(response.status).toBe(201);
    expect(response.headers.get('content-type')).toBe('text/plain');
    expect(await response.text()).toBe('hello');
    await expect(response.json()).rejects.toThrow(new Error('服务返回的内容无法读取（HTTP 201）'));
  });

  it('a 401 calls the unauthorized handler once and still reaches the caller', async () => {
    withHost(httpAnswer(401, ''));
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    await expect(apiJson('/api/x')).rejects.toThrow('API returned 401');
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('a failed host command passes its plain error text on and tells no handler', async () => {
    host = installFakeHost(() => {
      throw '请求失败: connection refused';
    });
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    for (const call of [apiFetch, apiJson, apiJsonDetail]) {
      await expect(call('/api/x')).rejects.toBe('请求失败: connection refused');
    }
    expect(handler).not.toHaveBeenCalled();
  });

  it('an emptied slot no longer hears 401 answers', async () => {
    withHost(httpAnswer(401, '{}'));
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    setUnauthorizedHandler(null);
    await apiFetch('/api/x');
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('reading failures', () => {
  // [case, status, body, apiJson's message, apiJsonDetail's message]
  it.each([
    ['text detail', 400, { detail: '名称已存在' }, '名称已存在', '名称已存在'],
    ['text detail with blanks', 400, { detail: '  名称已存在 ' }, '名称已存在', '  名称已存在 '],
    ['blank detail', 400, { detail: '   ' }, 'API returned 400', '   '],
    ['empty detail', 422, { detail: '' }, 'API returned 422', 'API returned 422'],
    ['object detail with message', 402, { detail: { message: ' 积分不足 ', code: 'x' } }, '积分不足', 'API returned 402'],
    ['object detail with null message', 402, { detail: { message: null } }, 'null', 'API returned 402'],
    ['object detail with number message', 402, { detail: { message: 7 } }, '7', 'API returned 402'],
    ['object detail without message', 409, { detail: { code: 'x' } }, 'API returned 409', 'API returned 409'],
    ['number detail', 400, { detail: 12 }, 'API returned 400', '12'],
    ['zero detail', 400, { detail: 0 }, 'API returned 400', 'API returned 400'],
    ['true detail', 400, { detail: true }, 'API returned 400', 'true'],
    ['false detail', 400, { detail: false }, 'API returned 400', 'API returned 400'],
    ['null detail', 400, { detail: null }, 'API returned 400', 'API returned 400'],
    ['array detail', 422, { detail: [{ msg: 'x' }] }, 'API returned 422', 'API returned 422'],
    ['no detail member', 500, { error: 'x' }, 'API returned 500', 'API returned 500'],
    ['a JSON array body', 500, [1], 'API returned 500', 'API returned 500'],
    ['a null body', 500, 'null', 'API returned 500', 'API returned 500'],
    ['an empty body', 503, '', 'API returned 503', 'API returned 503'],
    ['a body that is not JSON', 502, '<html>Bad gateway</html>', 'API returned 502', 'API returned 502'],
  ])('%s', async (_name, status, body, jsonMessage, detailMessage) => {
    withHost(httpAnswer(status, body));
    await expect(apiJson('/api/x')).rejects.toThrow(new Error(jsonMessage as string));
    await expect(apiJsonDetail('/api/x')).rejects.toThrow(new Error(detailMessage as string));
  });

  it.each([
    ['an empty 2xx body', 204, ''],
    ['a 2xx body that is not JSON', 200, 'ok'],
    ["a proxy's HTML page", 200, '<!doctype html><title>Portal</title>'],
  ])('%s fails both readers saying the answer cannot be read, with its status', async (_name, status, body) => {
    withHost(httpAnswer(status, body));
    const unreadable = new Error(`服务返回的内容无法读取（HTTP ${status}）`);
    await expect(apiJson('/api/x')).rejects.toThrow(unreadable);
    await expect(apiJsonDetail('/api/x')).rejects.toThrow(unreadable);
  });

  it.each([
    ['nothing', null, '服务返回的内容无法读取'],
    ['a text', 'ok', '服务返回的内容无法读取'],
    ['a record without a status', { headers: {}, body: '{}' }, '服务返回的内容无法读取'],
    ['a status that is a text', { status: '200', headers: {}, body: '{}' }, '服务返回的内容无法读取'],
    ['a body that is a record', { status: 200, headers: {}, body: {} }, '服务返回的内容无法读取（HTTP 200）'],
    ['headers that are a list', { status: 502, headers: [], body: '' }, '服务返回的内容无法读取（HTTP 502）'],
  ])('a host answer of the wrong shape (%s) fails every call with an error object', async (_name, answer, message) => {
    withHost(answer);
    for (const call of [apiFetch, apiJson, apiJsonDetail]) {
      await expect(call('/api/x')).rejects.toThrow(new Error(message));
    }
  });

  it('a 2xx JSON answer is the result of both readers', async () => {
    withHost(httpAnswer(200, { workspaces: [] }));
    await expect(apiJson('/api/x')).resolves.toEqual({ workspaces: [] });
    await expect(apiJsonDetail('/api/x')).resolves.toEqual({ workspaces: [] });
  });
});
