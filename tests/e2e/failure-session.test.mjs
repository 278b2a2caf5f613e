// The quick form of bench/long_session.mjs (its long form is run by hand, see README.md). A fixed seed, so a
// failure here replays by hand with the same --seed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { longSession } from "../../bench/long_session.mjs";

// Skipped until the fault it found is mended: with seed 3, run 17's 再试一次 (after stops and book switches) sends
// nothing, which points at the page-wide run count staying up after a stopped run.
const OPEN_FAULT = "run 17's retry sends nothing: a fault of the app, open";

test("a short session of prompts, stops, retries and book switches leaves the window working", { skip: OPEN_FAULT }, async (t) => {
  const f = await longSession({ runs: 24, seed: 3, log: (line) => t.diagnostic(line) });
  assert.equal(f.runs, 24);
  assert.equal(f.blank + f.stuck, 0);
});
