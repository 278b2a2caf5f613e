// The stand-in service for one test file: started before its tests and stopped after them, and the calls that
// drive it behind the app's back (its /__control/ hooks and request log).
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { callService, startService } from "./app.mjs";

// The log keeps a JSON body as its text with sorted keys.
const parsed = (body) => {
  try {
    return typeof body === "string" ? JSON.parse(body) : body;
  } catch {
    return body;
  }
};

/** The stand-in's calls; `where` is its address, or anything whose `url` holds it once it runs. */
export function serviceCalls(where) {
  const urlOf = typeof where === "string" ? () => where : () => where.url;
  const call = (method, urlPath, options) => callService(urlOf(), method, urlPath, options);
  const control = (urlPath, body) => call("POST", `/__control/${urlPath}`, { body });
  /** The request log as the stand-in keeps it: bodies as their JSON text. */
  const log = async () => (await call("GET", "/__control/log")).json.requests;
  return {
    call,
    /** Signs in directly, outside the app; the answer calls the stand-in with that session's cookie. */
    async client(username = "writer", password = "writer-pass") {
      const res = await call("POST", "/api/auth/login", { body: { username, password } });
      assert.equal(res.status, 200, `direct sign-in of ${username}`);
      return (method, urlPath, body) => call(method, urlPath, { body, cookie: res.cookie });
    },
    control,
    reset: (seed) => control("reset", { seed }),
    fault: (body) => control("fault", body),
    /**
     * Holds the next request the fault takes until the test releases it, so "still outstanding" lasts as long as
     * the test's checks need, however slowly the machine runs them: { holding() (whether it holds it by now),
     * release() }.
     */
    async hold(fault) {
      const { id } = (await control("fault", { ...fault, hold: true, times: 1 })).json;
      return {
        holding: async () => ((await call("GET", "/__control/faults")).json.find((f) => f.id === id)?.held ?? 0) > 0,
        release: () => control("fault/release", { id }),
      };
    },
    clearFaults: () => call("DELETE", "/__control/fault"),
    clearLog: () => call("DELETE", "/__control/log"),
    log,
    /** The request log, bodies read back from their JSON text. */
    requests: async () => (await log()).map((r) => ({ ...r, body: parsed(r.body) })),
  };
}

/**
 * Starts the stand-in before this file's tests and stops it after them. The calls and `url` work from the
 * first test on.
 */
export function useService() {
  let service;
  before(async () => {
    service = await startService();
  });
  after(async () => {
    await service?.stop();
  });
  const calls = serviceCalls({
    get url() {
      return service.url;
    },
  });
  return {
    get url() {
      return service.url;
    },
    ...calls,
  };
}
