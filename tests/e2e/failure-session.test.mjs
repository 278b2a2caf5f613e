// The quick form of bench/long_session.mjs (its long form is run by hand, see README.md). A fixed seed, so a
// failure here replays by hand with the same --seed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { longSession } from "../../bench/long_session.mjs";

test("a short session of prompts, stops, retries and book switches leaves the window working", async (t) => {
  // Its figures are not read here: no need to wait for the host to settle before sampling.
  const f = await longSession({ runs: 24, seed: 3, settleMs: 0, log: (line) => t.diagnostic(line) });
  assert.equal(f.runs, 24);
  assert.equal(f.blank + f.stuck, 0);
});
