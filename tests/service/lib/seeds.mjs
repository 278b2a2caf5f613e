// Named starting states. Each returns the credentials it made so tests and scripts/run can use them.
import { randomBytes } from 'node:crypto';
import { addInvitation, addUser } from './state.mjs';
import { addThread, addWorkspace } from './workspaces.mjs';
import { grant, openOperation, transition } from './billing.mjs';
import { seedRun } from './generate.mjs';
import { STAGE_BOOKS, stagesSeed } from './stages.mjs';
import { addStyle } from './styles.mjs';
import { addSkill, setEnabled } from './skills.mjs';
import { addArtifactsBook } from './artifacts.mjs';
import { longChapter } from '../../fixtures/long-chapter.mjs';
import { addSeedAnnotations } from './annotations.mjs';

const BUDGETS = { default: 5, theme: 2, outline: 8, volume: 8, chapter: 10, text: 20, character: 0 };

function writer(state, { username = 'writer', password = 'writer-pass', balance = 100 } = {}) {
  const user = addUser(state, { username, password });
  user.billing.default_budgets = { ...BUDGETS };
  grant(state, user, balance, 'invite_grant', '初始积分');
  return user;
}

function basicWork(state, user) {
  const ws = addWorkspace(state, user, '示例作品', { files: { '主题.md': '# 主题\n\n一个关于失忆编剧的故事。' } });
  addThread(state, user, ws, '第一次对话');
  return ws;
}

// A book with one file of each case the sidebar's tree tells apart, past its chapter outlines.
const FULL_BOOK_FILES = {
  '主题.md': '# 主题\n\n**题材**：都市悬疑 × 失忆编剧\n\n- 核心爽点：每找回一段记忆，就揭开一层剧组里的谎言。\n- 核心矛盾：他写下的剧本，正在现实里一幕幕上演。',
  '总纲.md': '# 总纲\n\n| 卷 | 主线 | 卷末爽点 |\n| --- | --- | --- |\n| 第一卷 | 醒来的编剧 | 第一份剧本成真 |\n| 第二卷 | 片场的影子 | 揭穿制片人的替身 |',
  '人物/主角.md': '# 主角：沈默\n\n失忆的编剧，左手总在无意识地写字。',
  '人物/配角.md': '# 配角：许知微\n\n场记，记得每一场戏的每一句台词。',
  '人物/反派.md': '# 反派：陆衡\n\n制片人，剧本的真正作者。',
  '文风.md': '# 文风\n\n短句，冷色调，多用动作少用形容词。',
  '卷纲/第1卷.md': '# 第一卷 醒来的编剧\n\n本卷章号范围：第 1—30 章\n\n卷末爽点：第一份剧本成真。',
  '章纲/第1章.md': '# 第1章 病房\n\n沈默在病房醒来，床头放着一份没有署名的剧本。',
  '章纲/第2章.md': '# 第2章 片场\n\n剧本里的第一场戏，在他出院当天开拍。',
  '章纲/第3章.md': '# 第3章 场记\n\n许知微认出了他的笔迹。',
  '正文/第1章 风起.md': '# 第1章 风起\n\n消毒水的味道先于光亮到来。\n\n沈默睁开眼，看见床头那份剧本的封面上，写着他自己的名字。',
  '正文/卷一/第1章.md': '# 第1章（旧稿）\n\n这一稿放在卷一文件夹里。',
  '其他.md': '不属于任何一组的笔记。',
  '人物/组/甲.md': '子文件夹里的人物，不进人物卡。',
};

function fullBook(state, user, title) {
  const ws = addWorkspace(state, user, title, { files: FULL_BOOK_FILES });
  ws.pipeline = { kind: 'five', phase: 'text', next_unit: '第2章正文', ready: { ready: false, next: 'text' } };
  addThread(state, user, ws, '正文对话');
  addThread(state, user, ws, '人物对话');
  return ws;
}

const credentials = (username, password, invitations) => ({ users: [{ username, password }], invitations });

export const seeds = {
  // One writer with one work and one thread, billing on with 100 credits, one unused invitation code.
  default(state) {
    basicWork(state, writer(state));
    addInvitation(state, 'INVITE-2024', 50);
    return credentials('writer', 'writer-pass', ['INVITE-2024']);
  },

  // One writer with two works, each with a thread of its own; the list shows "第二本书" first.
  'two-books'(state) {
    const user = writer(state);
    basicWork(state, user);
    const second = addWorkspace(state, user, '第二本书');
    addThread(state, user, second, '第二本书的对话');
    return credentials('writer', 'writer-pass', []);
  },

  // A signed-up writer with nothing yet.
  blank(state) {
    writer(state);
    addInvitation(state, 'INVITE-2024', 50);
    return credentials('writer', 'writer-pass', ['INVITE-2024']);
  },

  // Nobody registered; two codes, one of which grants nothing.
  'no-users'(state) {
    addInvitation(state, 'INVITE-2024', 50);
    addInvitation(state, 'INVITE-ZERO', 0);
    return { users: [], invitations: ['INVITE-2024', 'INVITE-ZERO'] };
  },

  'billing-off'(state) {
    const user = writer(state);
    user.billing.enabled = false;
    basicWork(state, user);
    return credentials('writer', 'writer-pass', []);
  },

  'no-api-key'(state) {
    const user = writer(state);
    user.has_api_key = false;
    basicWork(state, user);
    return credentials('writer', 'writer-pass', []);
  },

  // Ids that change a path unless they are encoded as one segment.
  'odd-ids'(state) {
    const user = writer(state);
    const ws = addWorkspace(state, user, '奇怪的编号', { id: 'ws/../a b?c#d%e 作品' });
    addThread(state, user, ws, '特别的会话', { id: 'th/1?x=../y' });
    const op = openOperation(state, user, { budget: 3, request_id: 'msg-odd', thread_id: 'th/1?x=../y' });
    op.operation_id = 'op/1 ?#%';
    transition(state, user, op, 'completed', { consumed: 1.25 });
    return credentials('writer', 'writer-pass', []);
  },

  // For people trying the app: fresh credentials each start, a work with a theme, and a ledger to look at.
  demo(state) {
    const password = randomBytes(6).toString('base64url');
    const code = `DEMO-${randomBytes(3).toString('hex').toUpperCase()}`;
    const user = writer(state, { username: 'demo', password, balance: 200 });
    grant(state, user, 0, 'migration_adjust', '旧负余额归零', true);
    basicWork(state, user);
    const thread = [...user.threads.values()][0];
    const done = openOperation(state, user, { budget: 8, request_id: 'msg-demo-1', thread_id: thread.thread_id });
    done.calls = [
      { model: 'writer-large', input_tokens: 1200, cached_tokens: 300, output_tokens: 800, usage_known: true, billable: true },
      { model: 'writer-large', input_tokens: null, cached_tokens: null, output_tokens: null, usage_known: false, billable: true },
    ];
    done.missing_usage = 1;
    done.result = { markdown: '# 主题\n\n一个关于失忆编剧的故事。' };
    transition(state, user, done, 'completed', { consumed: 2.4 });
    const pending = openOperation(state, user, { budget: 5, request_id: 'msg-demo-2', thread_id: thread.thread_id });
    transition(state, user, pending, 'processing', { consumed: 1.1, then: 'completed' });
    addWorkspace(state, user, '第二本书');
    fullBook(state, user, '雾港来信');
    // A finished conversation for the conversation views.
    const [book] = user.workspaces.filter((w) => w.title === '示例作品');
    seedRun(state, user, addThread(state, user, book, '题材定稿').thread_id, 'stage-rows', { prompt: '帮我定下题材：失忆编剧' });
    libraryOf(user, DEMO_STYLES, DEMO_SKILLS);
    setEnabled(user, 'chapter', ['skill-chapter-1']);
    // The artifacts seed's five-stage book comes first in the list.
    addSeedAnnotations(addArtifactsBook(state, user));
    // A new thread's first prompt streams rows and asks who the hero is; the answer completes the reply.
    state.firstPromptScript = 'first-interview';
    addInvitation(state, code, 50);
    // A paced reply, so the artifact a run writes shows in the rail while the run goes on.
    return { ...credentials('demo', password, [code]), stream: { delayMs: 300 } };
  },
};

// Seven books for the sidebar: the first with every kind of artifact and two threads, the second with one
// thread and its theme, five empty ones.
export const SHELF_TITLES = ['雾港来信', '长夜行舟', '青石镇', '北境手记', '纸上城', '回声湖', '第七封信'];

seeds.shelf = (state) => {
  const user = writer(state);
  // Books are listed newest first: the last added is the first.
  for (const title of SHELF_TITLES.slice(2).reverse()) addWorkspace(state, user, title);
  const second = addWorkspace(state, user, SHELF_TITLES[1], { files: { '主题.md': '# 主题\n\n一条夜航船上的七个陌生人。' } });
  addThread(state, user, second, '主题对话');
  fullBook(state, user, SHELF_TITLES[0]);
  return credentials('writer', 'writer-pass', []);
};

// A book whose threads the engine settles on opening: the restored thread's last reply has no status although
// its run completed; another waits for an answer; a third has two finished runs.
seeds.engine = (state) => {
  const user = writer(state);
  const ws = addWorkspace(state, user, '引擎之书');
  const twoRuns = addThread(state, user, ws, '两次运行');
  seedRun(state, user, twoRuns.thread_id, 'stage-rows');
  seedRun(state, user, twoRuns.thread_id, 'legacy-text');
  const waiting = addThread(state, user, ws, '等待回答');
  seedRun(state, user, waiting.thread_id, 'interview-choice');
  const cut = addThread(state, user, ws, '断线的对话');
  seedRun(state, user, cut.thread_id, 'stage-rows', { after: { assistant_entry: { status: undefined } } });
  // The cut thread is the newest, so it is the one restored.
  twoRuns.updated_at = '2026-03-01T08:00:00.000Z';
  waiting.updated_at = '2026-03-01T09:00:00.000Z';
  cut.updated_at = '2026-03-01T10:00:00.000Z';
  return credentials('writer', 'writer-pass', []);
};

// Books in each stage case: a five-stage book at theme without thread or file, one in the outline stage with its
// theme and a thread, a legacy book and a book without a pipeline.
seeds.stages = (state) => {
  stagesSeed(state, writer(state));
  return credentials('writer', 'writer-pass', []);
};
export { STAGE_BOOKS };

// The conversation views: a new five-stage book with no thread (first in the list), a book past its theme with an
// empty current thread and older ones (one with a finished run), and three books whose one thread waits for a
// review of each kind.
seeds.conversation = (state) => {
  const user = writer(state);
  for (const [title, run] of [['审阅：文风', 'review-style'], ['审阅：批次', 'review-batch'], ['审阅：阶段', 'review-stage']]) {
    const ws = addWorkspace(state, user, title);
    seedRun(state, user, addThread(state, user, ws, `${title.slice(3)}审阅`).thread_id, run, { prompt: '继续写' });
  }
  const book = fullBook(state, user, '雾港来信');
  const pipeline = book.pipeline;
  const talk = addThread(state, user, book, '题材讨论');
  seedRun(state, user, talk.thread_id, 'stage-rows', { prompt: '帮我定下题材：失忆编剧' });
  // The old run ended in the theme stage, long ago: the book has moved on and its newest thread is another.
  book.pipeline = pipeline;
  talk.updated_at = talk.created_at;
  addThread(state, user, book, '当前对话');
  addWorkspace(state, user, '新书');
  return credentials('writer', 'writer-pass', []);
};

// Writing styles and skills. A skill is [stage, name, description, content]; its id is "<prefix>-<stage>-<n>".
const DEMO_STYLES = [
  ['冷峻短句', '# 文风：冷峻短句\n\n- 句子短，动词在前。\n- 少用形容词，用动作说明情绪。\n\n> 门开了。他没有回头。'],
  ['温润长句', '# 文风：温润长句\n\n长句铺陈，细写光线与气味；对话克制，留白多于解释。\n\n| 场景 | 笔法 |\n| --- | --- |\n| 回忆 | 慢 |\n| 冲突 | 快 |'],
];
const DEMO_SKILLS = [
  ['outline', '三幕结构', '总纲按三幕安排主要转折', '总纲分三幕：建置、对抗、解决，每幕写出关键转折点。'],
  ['volume', '卷末钩子', '每卷结尾留下悬念', '每一卷的最后一章必须抛出一个新的悬念。'],
  ['chapter', '场景清单', '章纲列出每个场景的目标与冲突', '章纲按场景列出：地点、人物、目标、冲突、结果。'],
  ['text', '动作先行', '正文先写动作再写心理', '每段先写可见的动作，再写人物的心理。'],
];

function libraryOf(user, styles, skills, prefix = 'skill') {
  for (const [name, content] of [...styles].reverse()) addStyle(user, name, content);
  const counts = {};
  return skills.map(([stage, name, description, content]) => {
    counts[stage] = (counts[stage] ?? 0) + 1;
    return addSkill(user, { stage, name, description, content }, { id: `${prefix}-${stage}-${counts[stage]}` });
  });
}

const numbered = (stage, label, n) =>
  Array.from({ length: n }, (_, i) => [stage, `${label}技能${i + 1}`, `${label}的第 ${i + 1} 条规则`, `${label}阶段的写作指令 ${i + 1}。`]);

// A writer with two styles and skills in every stage, five of the six 章纲 skills enabled; one book with a
// style card, one without. A second writer keeps a library of their own.
seeds.library = (state) => {
  const user = writer(state);
  libraryOf(user, DEMO_STYLES, [
    ...numbered('outline', '总纲', 2),
    ...numbered('volume', '卷纲', 1),
    ...numbered('chapter', '章纲', 6),
    ...numbered('text', '正文', 1),
  ]);
  setEnabled(user, 'chapter', [1, 2, 3, 4, 5].map((n) => `skill-chapter-${n}`));
  setEnabled(user, 'outline', ['skill-outline-1']);
  const bare = addWorkspace(state, user, '无文风的书', { files: { '主题.md': '# 主题\n\n一座没有名字的城。' } });
  addThread(state, user, bare, '无文风的对话');
  const styled = addWorkspace(state, user, '有文风的书', {
    files: { '主题.md': '# 主题\n\n雾里的港口。', '文风.md': '# 文风\n\n冷色调，短句，雾气与汽笛。' },
  });
  addThread(state, user, styled, '有文风的对话');

  const second = writer(state, { username: 'second', password: 'second-pass' });
  libraryOf(second, [['第二人的文风', '# 第二人的文风\n\n只属于第二位作者。']], [['volume', '第二人的技能', '只属于第二位作者', '第二位作者的指令。']], 'second');
  addWorkspace(state, second, '第二人的书');
  return { users: [{ username: 'writer', password: 'writer-pass' }, { username: 'second', password: 'second-pass' }], invitations: [] };
};

// 章纲 waits for a choice: seven entries enabled after a merge, and two candidates: one the writer does not own,
// one that shares an id with an own skill but carries another record.
seeds['skills-pending'] = (state) => {
  const user = writer(state);
  const own = libraryOf(user, [], numbered('chapter', '章纲', 6));
  const merge = user.skillMerge;
  merge.candidates = [
    { skill_id: 'cand-chapter-new', stage: 'chapter', name: '旧作品技能', description: '旧作品带来的章纲技能', content: '旧作品的章纲指令。' },
    { ...own[0], name: '章纲技能1（旧作品版）', description: '旧作品里的同名技能' },
  ];
  merge.enabled = [...own.map((s) => s.skill_id), 'cand-chapter-new'].map((skill_id) => ({ skill_id, stage: 'chapter' }));
  merge.pending_stages = ['chapter'];
  basicWork(state, user);
  return credentials('writer', 'writer-pass', []);
};

// A five-stage book for the artifacts panel, manuscripts, deletions and the trash, and an empty second book. A
// second writer with a book of their own signs in after the first on the same window.
seeds.artifacts = (state) => {
  const user = writer(state);
  addWorkspace(state, user, '空白的书');
  addSeedAnnotations(addArtifactsBook(state, user));
  const second = writer(state, { username: 'second', password: 'second-pass' });
  addWorkspace(state, second, '第二人的书');
  return { users: [{ username: 'writer', password: 'writer-pass' }, { username: 'second', password: 'second-pass' }], invitations: [] };
};

// A five-stage book whose one chapter text is the generated long chapter (made once per process); the paint
// benchmark adds its annotations through the control interface.
let chapter = null;
seeds['long-chapter'] = (state) => {
  const user = writer(state);
  chapter ??= longChapter();
  const ws = addWorkspace(state, user, '长夜', { files: { '总纲.md': '# 总纲\n\n一夜之间的长篇。', [chapter.rel]: chapter.markdown } });
  ws.pipeline = { kind: 'five', phase: 'text', next_unit: '第2章正文', ready: { ready: false, next: 'text' } };
  addThread(state, user, ws, '正文对话');
  return credentials('writer', 'writer-pass', []);
};

export function applySeed(state, name) {
  const seed = seeds[name];
  if (!seed) return null;
  return seed(state);
}
