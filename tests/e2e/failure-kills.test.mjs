// The quick form of bench/kill_mid_write.mjs (its long form is run by hand, see README.md). A fixed seed, so a
// failure here replays by hand with the same --seed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { killMidWrite, messageKept } from "../../bench/kill_mid_write.mjs";

test("killed five times mid-write, every file still parses and nothing the store held is lost", async (t) => {
  const f = await killMidWrite({ kills: 5, seed: 11, log: (line) => t.diagnostic(line) });
  assert.equal(f.kills, 5);
  assert.ok(f.filesChecked >= 5, `only ${f.filesChecked} files were checked`);
  assert.deepEqual(f.torn, []);
  assert.equal(f.messagesLost, 0);
  assert.equal(f.messagesNotShown, 0);
  assert.equal(f.draftsLost, 0);
});

// What the long form counts as lost: a reply still at its placeholder is kept once a reply stands in its place (the
// restart settles it by the run's state); any other text is kept only as itself or grown.
test("a message counts as kept after a restart when its own text is there, grown or settled from a placeholder", () => {
  const detached = "连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。";
  const prompt = { role: "user", content: "#run:slow-stage 第3轮" };
  const reply = (content) => ({ role: "assistant", content });
  const settled = reply("第三轮的完整回复，写到了雾岛的码头与归航的船。");
  for (const { name, before, after, kept } of [
    { name: "a bare placeholder, settled", before: reply("正在执行..."), after: settled, kept: true },
    { name: "the queued placeholder with the detached note, settled", before: reply(`排队中…前面的生成完成后自动开始\n\n${detached}`), after: settled, kept: true },
    { name: "the detached note alone, settled", before: reply(detached), after: settled, kept: true },
    { name: "a placeholder whose place went", before: reply("正在执行..."), after: null, kept: false },
    { name: "a text that grew", before: reply("第三轮的完整回复"), after: settled, kept: true },
    { name: "a text that shrank", before: settled, after: reply("第三轮的完整回复"), kept: false },
    { name: "a text with the detached note, replaced", before: reply(`第三轮的完整回复，写到了雾岛\n\n${detached}`), after: reply("另一段回复"), kept: false },
  ]) {
    const afterThread = after ? [prompt, after] : [prompt];
    assert.equal(messageKept([prompt, before], 1, afterThread), kept, name);
  }
});
