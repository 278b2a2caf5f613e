// A five-stage book's stage calls, its writing modes and the stage model of a run without a script: midway the
// run writes the stage's next artifact, at its end the book turns ready for the next stage.
import { HttpError, requireObject, requireText } from './http.mjs';
import { addThread, addWorkspace, findWorkspace } from './workspaces.mjs';

export const STAGES = ['theme', 'outline', 'volume', 'chapter', 'text'];
const TITLES = { theme: '主题', outline: '总纲', volume: '卷纲', chapter: '章纲', text: '正文' };
const NUMBERED = {
  volume: { dir: '卷纲', pattern: /^卷纲\/第(\d+)卷\.md$/ },
  chapter: { dir: '章纲', pattern: /^章纲\/第(\d+)章\.md$/ },
  text: { dir: '正文', pattern: /^正文\/第(\d+)章.*\.md$/ },
};
const DEFAULT_ELIGIBLE = ['outline', 'volume', 'text'];

const isFive = (ws) => ws.pipeline?.kind === 'five';
const nextStage = (phase) => STAGES[STAGES.indexOf(phase) + 1] ?? null;

/** One past the highest number among the stage's files. */
function nextNumber(ws, phase) {
  let highest = 0;
  for (const rel of ws.files.keys()) {
    const match = NUMBERED[phase].pattern.exec(rel);
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return highest + 1;
}

/** What the generator writes next in a stage, in words. */
export function nextUnitOf(ws, phase) {
  if (phase === 'theme') return '题材';
  if (phase === 'outline') return '总纲';
  const n = nextNumber(ws, phase);
  return { volume: `第${n}卷卷纲`, chapter: `第${n}章章纲`, text: `第${n}章正文` }[phase];
}

/** The path of the stage's next artifact. */
export function artifactRelOf(ws, phase) {
  if (phase === 'theme') return '主题.md';
  if (phase === 'outline') return '总纲.md';
  const n = nextNumber(ws, phase);
  return phase === 'volume' ? `卷纲/第${n}卷.md` : `${NUMBERED[phase].dir}/第${n}章.md`;
}

function stageDone(ws, phase) {
  if (phase === 'theme') return ws.files.has('主题.md');
  if (phase === 'outline') return ws.files.has('总纲.md');
  return [...ws.files.keys()].some((rel) => NUMBERED[phase].pattern.test(rel));
}

/** The record of a book put into a stage: ready when the stage's files are there (正文 never is). */
export function pipelineAt(ws, phase) {
  const next = nextStage(phase);
  return {
    kind: 'five',
    phase,
    next_unit: nextUnitOf(ws, phase),
    awaiting: {},
    ready: { ready: next !== null && stageDone(ws, phase), next: next ?? phase },
  };
}

export function modesOf(ws) {
  ws.modes ??= { stage_modes: {}, auto_eligible: [...DEFAULT_ELIGIBLE], batch_size: 5 };
  return ws.modes;
}

const modesAnswer = (ws) => structuredClone(modesOf(ws));

function setStage(ws, stage) {
  if (!STAGES.includes(stage)) throw new HttpError(422, `未知的阶段 ${stage}`);
  if (!isFive(ws)) throw new HttpError(409, '该作品不是五段式结构，不能切换阶段');
  ws.pipeline = pipelineAt(ws, stage);
  return ws.pipeline;
}

// ---- The stage model of a run without a script --------------------------------------------------------

/** Midway through a run: the stage's next artifact (a single-file stage keeps the file it has). */
export function writeStageArtifact(ws, replyText) {
  if (!isFive(ws) || !STAGES.includes(ws.pipeline.phase)) return;
  const phase = ws.pipeline.phase;
  const rel = artifactRelOf(ws, phase);
  if (ws.files.has(rel)) return;
  const title = rel.replace(/^.*\//, '').replace(/\.md$/, '');
  ws.files.set(rel, `# ${title}\n\n${replyText}\n`);
}

/** At the end of a completed run: ready for the next stage, which names its first unit (正文 stays not ready). */
export function finishStage(ws) {
  if (!isFive(ws) || !STAGES.includes(ws.pipeline.phase)) return;
  const { phase } = ws.pipeline;
  const next = nextStage(phase);
  ws.pipeline = next
    ? { kind: 'five', phase, next_unit: nextUnitOf(ws, next), awaiting: {}, ready: { ready: true, next } }
    : { ...pipelineAt(ws, phase), ready: { ready: false, next: phase } };
}

// ---- Calls ----------------------------------------------------------------------------------------------

/** The stage review a run of this book waits on with this trace, or null. */
function waitingStageReview(state, user, ws, traceId, reviewId) {
  for (const [threadId, runState] of state.runStates ?? []) {
    if (user.threads.get(threadId)?.workspace_id !== ws.workspace_id) continue;
    if (runState.trace_id !== traceId || runState.status !== 'awaiting_input') continue;
    const asked = runState.awaiting;
    if (asked?.kind !== 'review' || asked.review_kind !== 'stage') continue;
    if (reviewId !== undefined && asked.review_id !== reviewId) continue;
    return runState;
  }
  return null;
}

function checkModes(modes) {
  if (!modes || typeof modes !== 'object' || Array.isArray(modes)) throw new HttpError(422, 'modes 必须是对象');
  const { stage_modes: stageModes, auto_eligible: eligible, batch_size: batch } = modes;
  if (stageModes !== undefined && (!stageModes || typeof stageModes !== 'object' || Array.isArray(stageModes))) {
    throw new HttpError(422, 'modes.stage_modes 必须是对象');
  }
  if (eligible !== undefined && !(Array.isArray(eligible) && eligible.every((s) => typeof s === 'string'))) {
    throw new HttpError(422, 'modes.auto_eligible 必须是文本列表');
  }
  if (batch !== undefined && !(Number.isInteger(batch) && batch >= 1 && batch <= 100)) {
    throw new HttpError(422, 'modes.batch_size 必须是 1 到 100 的整数');
  }
}

/** Control: replaces the given parts of a book's modes. */
export function applyModesControl(ws, modes) {
  checkModes(modes);
  const held = modesOf(ws);
  if (modes.stage_modes !== undefined) held.stage_modes = structuredClone(modes.stage_modes);
  if (modes.auto_eligible !== undefined) held.auto_eligible = [...modes.auto_eligible];
  if (modes.batch_size !== undefined) held.batch_size = modes.batch_size;
}

export function register(router) {
  router.add('PUT', '/api/workspaces/:ws/writing/stage', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    return setStage(ws, requireText(body, 'stage'));
  });

  router.add('POST', '/api/workspaces/:ws/writing/stage/advance', ({ state, user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const traceId = requireText(body, 'trace_id');
    const reviewId = body.review_id === undefined || body.review_id === null ? undefined : requireText(body, 'review_id');
    if (!isFive(ws)) throw new HttpError(409, '该作品不是五段式结构');
    const runState = waitingStageReview(state, user, ws, traceId, reviewId);
    if (!runState) throw new HttpError(409, '没有等待确认的阶段审阅');
    runState.status = 'completed';
    delete runState.awaiting;
    const next = nextStage(ws.pipeline.phase);
    return next ? setStage(ws, next) : (ws.pipeline = { ...ws.pipeline, awaiting: {} });
  });

  router.add('GET', '/api/workspaces/:ws/writing/mode', ({ user, params }) => modesAnswer(findWorkspace(user, params.ws)));

  router.add('PUT', '/api/workspaces/:ws/writing/mode', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    requireObject(body);
    const stage = requireText(body, 'stage');
    const mode = requireText(body, 'mode');
    if (!STAGES.includes(stage)) throw new HttpError(422, `未知的阶段 ${stage}`);
    if (mode !== 'auto' && mode !== 'interactive') throw new HttpError(422, 'mode 只能是 auto 或 interactive');
    const modes = modesOf(ws);
    if (mode === 'auto' && !modes.auto_eligible.includes(stage)) throw new HttpError(422, `${TITLES[stage]}阶段不能自动完成`);
    const batch = body.batch_size;
    if (batch !== undefined && batch !== null) {
      if (stage !== 'text') throw new HttpError(422, '只有正文阶段可以设置每批章数');
      if (!Number.isInteger(batch) || batch < 1 || batch > 100) throw new HttpError(422, 'batch_size 必须是 1 到 100 的整数');
      modes.batch_size = batch;
    }
    modes.stage_modes[stage] = mode;
    return modesAnswer(ws);
  });
}

// ---- The `stages` seed ---------------------------------------------------------------------------------

export const STAGE_BOOKS = { theme: '起笔之书', outline: '定纲之书', legacy: '旧版之书', none: '无流程之书' };

export function stagesSeed(state, user) {
  // Books are listed newest first: the theme book, added last, comes first.
  const none = addWorkspace(state, user, STAGE_BOOKS.none);
  none.pipeline = null;
  const legacy = addWorkspace(state, user, STAGE_BOOKS.legacy, { files: { '大纲.md': '# 大纲\n\n旧结构里的一份大纲。' } });
  legacy.pipeline = { kind: 'legacy', phase: 'legacy', next_unit: '' };
  addThread(state, user, legacy, '旧版对话');
  const outline = addWorkspace(state, user, STAGE_BOOKS.outline, { files: { '主题.md': '# 主题\n\n雾港小城里，一封迟到二十年的信。' } });
  outline.pipeline = pipelineAt(outline, 'outline');
  addThread(state, user, outline, '主题对话');
  const theme = addWorkspace(state, user, STAGE_BOOKS.theme);
  theme.pipeline = pipelineAt(theme, 'theme');
  for (const ws of [theme, outline]) modesOf(ws).auto_eligible = ['outline', 'volume', 'text'];
  return { theme, outline, legacy, none };
}
