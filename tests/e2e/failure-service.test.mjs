// The quick form of bench/misbehaving_service.mjs (its long form is run by hand, see README.md). A fixed seed, so a
// failure here replays by hand with the same --seed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { misbehavingService } from "../../bench/misbehaving_service.mjs";

test("after each fault of a misbehaving service the window works and the next prompt completes", async (t) => {
  const f = await misbehavingService({ count: 5, seed: 5, quick: true, log: (line) => t.diagnostic(line) });
  assert.equal(f.faults, 5);
  assert.deepEqual(
    { hangs: f.hangs, blank: f.blank, stuck: f.stuck, unclear: f.unclear, torn: f.torn, nextFailed: f.nextFailed },
    { hangs: 0, blank: 0, stuck: 0, unclear: 0, torn: 0, nextFailed: 0 },
  );
});
