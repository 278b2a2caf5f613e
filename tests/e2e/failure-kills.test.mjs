// The quick form of bench/kill_mid_write.mjs (its long form is run by hand, see README.md). A fixed seed, so a
// failure here replays by hand with the same --seed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { killMidWrite } from "../../bench/kill_mid_write.mjs";

test("killed five times mid-write, every file still parses and nothing the store held is lost", async (t) => {
  const f = await killMidWrite({ kills: 5, seed: 11, log: (line) => t.diagnostic(line) });
  assert.equal(f.kills, 5);
  assert.ok(f.filesChecked >= 5, `only ${f.filesChecked} files were checked`);
  assert.deepEqual(f.torn, []);
  assert.equal(f.messagesLost, 0);
  assert.equal(f.messagesNotShown, 0);
  assert.equal(f.draftsLost, 0);
});
