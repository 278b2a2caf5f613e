// The quick forms of the failure scripts in bench/ (the long forms are run by hand, see bench/README.md): five
// kills mid-write, one of each quick fault of a misbehaving service, and a short session. Fixed seeds, so a
// failure here replays with the same --seed by hand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { killMidWrite } from "../../bench/kill_mid_write.mjs";
import { misbehavingService } from "../../bench/misbehaving_service.mjs";
import { longSession } from "../../bench/long_session.mjs";

test("killed five times mid-write, every file still parses and nothing the store held is lost", async (t) => {
  const f = await killMidWrite({ kills: 5, seed: 11, log: (line) => t.diagnostic(line) });
  assert.equal(f.kills, 5);
  assert.ok(f.filesChecked >= 5, `only ${f.filesChecked} files were checked`);
  assert.deepEqual(f.torn, []);
  assert.equal(f.messagesLost, 0);
  assert.equal(f.draftsLost, 0);
});

test("after each fault of a misbehaving service the window works and the next prompt completes", async (t) => {
  const f = await misbehavingService({ count: 6, seed: 5, quick: true, log: (line) => t.diagnostic(line) });
  assert.equal(f.faults, 6);
  assert.deepEqual(
    { hangs: f.hangs, blank: f.blank, stuck: f.stuck, unclear: f.unclear, torn: f.torn, nextFailed: f.nextFailed },
    { hangs: 0, blank: 0, stuck: 0, unclear: 0, torn: 0, nextFailed: 0 },
  );
});

test("a short session of prompts, stops, retries and book switches leaves the window working", async (t) => {
  const f = await longSession({ runs: 24, seed: 3, log: (line) => t.diagnostic(line) });
  assert.equal(f.runs, 24);
  assert.equal(f.blank + f.stuck, 0);
});
