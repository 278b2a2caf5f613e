// Chapter manuscripts, delete-and-redo and the trash, all on the book's files map, so every change shows in the
// next outline read.
import { HttpError, requireObject, requireText } from './http.mjs';
import { nowIso } from './state.mjs';
import { addThread, addWorkspace, findWorkspace } from './workspaces.mjs';

const TEXT = /^正文\/第(\d+)章[^/\\]*\.md$/;
const CHAPTER = /^章纲\/第(\d+)章\.md$/;
const VOLUME = /^卷纲\/第(\d+)卷\.md$/;
const CHARACTER = /^人物\/[^/\\]+\.md$/;
const RANGE = /本卷章号范围\s*[:：]\s*(?:第\s*)?(\d+)\s*[-—–~～至]\s*(\d+)\s*章?/g;

export function kindOf(rel) {
  if (rel === '主题.md') return 'theme';
  if (rel === '总纲.md') return 'outline';
  if (rel === '文风.md') return 'style';
  if (VOLUME.test(rel)) return 'volume';
  if (CHAPTER.test(rel)) return 'chapter';
  if (TEXT.test(rel)) return 'text';
  if (CHARACTER.test(rel)) return 'character';
  return null;
}

// The label of each kind as the service names it; the theme stage calls itself 题材.
const STAGE_LABELS = { theme: '题材', outline: '总纲', volume: '卷纲', chapter: '章纲', text: '正文', style: '文风', character: '人物' };
const STAGE_KINDS = new Set(['theme', 'outline', 'volume', 'chapter', 'text']);

const numbersOf = (rels, pattern) => rels.map((rel) => pattern.exec(rel)).filter(Boolean).map((m) => Number(m[1]));

function volumeRange(markdown) {
  const matches = [...markdown.matchAll(RANGE)];
  if (matches.length !== 1) return null;
  const [first, last] = [Number(matches[0][1]), Number(matches[0][2])];
  return first >= 1 && first <= last && last - first <= 1000 ? [first, last] : null;
}

/** Why rel may not be deleted now (its direct downstream still exists), or null. */
export function refusalOf(ws, rel) {
  const rels = [...ws.files.keys()];
  const outlines = numbersOf(rels, CHAPTER);
  const texts = numbersOf(rels, TEXT);
  switch (kindOf(rel)) {
    case null:
      return '不是可删除重做的产物';
    case 'theme':
      return ws.files.has('总纲.md') ? '主题不是最下游：总纲已存在，先删除重做总纲' : null;
    case 'outline': {
      const present = [rels.some((r) => r.startsWith('卷纲/')) && '卷纲', outlines.length > 0 && '章纲', texts.length > 0 && '正文'].filter(Boolean);
      return present.length ? `已有下游产物（${present.join('、')}），总纲不是最下游，先处理下游才能删除重做` : null;
    }
    case 'volume': {
      const range = volumeRange(ws.files.get(rel));
      if (!range) return outlines.length ? '无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷' : null;
      const inside = outlines.filter((n) => n >= range[0] && n <= range[1]);
      return inside.length ? `该卷范围内仍有章纲（第 ${Math.min(...inside)}-${Math.max(...inside)} 章），先删除重做这些章纲` : null;
    }
    case 'chapter': {
      const n = Number(CHAPTER.exec(rel)[1]);
      return texts.includes(n) ? `第 ${n} 章正文仍在，先删除重做该章正文` : null;
    }
    default:
      return null;
  }
}

// What the generator writes next after a deletion sends the pipeline back to a stage.
function nextUnitFor(kind, rel) {
  const n = (VOLUME.exec(rel) ?? CHAPTER.exec(rel) ?? TEXT.exec(rel))?.[1];
  return { theme: '题材', outline: '总纲', volume: `第${n}卷卷纲`, chapter: `第${n}章章纲`, text: `第${n}章正文` }[kind];
}

/** Annotations live with the book; whatever form their list takes, a deleted file's go with it. */
function dropAnnotations(ws, rel) {
  if (ws.annotations instanceof Map) {
    for (const [id, a] of ws.annotations) if (a.artifact_rel === rel) ws.annotations.delete(id);
  } else if (Array.isArray(ws.annotations)) {
    ws.annotations = ws.annotations.filter((a) => a.artifact_rel !== rel);
  }
}

function trashOf(ws) {
  ws.trash ??= [];
  return ws.trash;
}

const stamp = (state) => nowIso(state).slice(0, 19).replace('T', ' ');

/** Moves one file to the trash; answers the refusal's reason instead when the rules keep it. */
export function deleteArtifact(state, ws, rel) {
  if (!ws.files.has(rel)) throw new HttpError(404, `产物不存在：${rel}`);
  const reason = refusalOf(ws, rel);
  if (reason) return { reason };
  const kind = kindOf(rel);
  ws.trashSeq = (ws.trashSeq ?? 0) + 1;
  trashOf(ws).unshift({
    trash_rel: `.trash/${String(ws.trashSeq).padStart(4, '0')}/${rel}`,
    original_rel: rel,
    kind_label: STAGE_LABELS[kind],
    deleted_at: stamp(state),
    markdown: ws.files.get(rel),
    finalized: ws.finalized?.has(rel) ?? false,
  });
  ws.files.delete(rel);
  ws.finalized?.delete(rel);
  dropAnnotations(ws, rel);
  if (STAGE_KINDS.has(kind) && ws.pipeline) {
    ws.pipeline = { ...ws.pipeline, phase: kind, next_unit: nextUnitFor(kind, rel), ready: { ready: false, next: kind } };
  }
  return { deleted: rel, stage_label: STAGE_LABELS[kind] };
}

/** Chapter n's text: the first text-kind file of the book whose number reads as n (leading zeros allowed). */
function chapterText(ws, n) {
  for (const rel of ws.files.keys()) {
    const match = TEXT.exec(rel);
    if (match && Number(match[1]) === n) return rel;
  }
  return null;
}

function manuscriptOf(ws, rel) {
  if (!rel) return { exists: false, status: 'draft', markdown: '' };
  return { exists: true, status: ws.finalized?.has(rel) ? 'finalized' : 'draft', markdown: ws.files.get(rel) };
}

function chapterParam(params) {
  if (!/^\d+$/.test(params.n)) throw new HttpError(422, '章号必须是数字');
  return Number(params.n);
}

export function register(router) {
  router.add('GET', '/api/workspaces/:ws/manuscript/:n', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    return manuscriptOf(ws, chapterText(ws, chapterParam(params)));
  });

  router.add('PUT', '/api/workspaces/:ws/manuscript/:n', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const n = chapterParam(params);
    const markdown = requireText(body, 'markdown');
    if (!markdown.trim()) throw new HttpError(422, '正文不能为空');
    const rel = chapterText(ws, n);
    if (!rel) throw new HttpError(404, `第 ${n} 章还没有正文`);
    if (ws.finalized?.has(rel)) throw new HttpError(409, '该章已人修定稿，不能再改');
    ws.files.set(rel, markdown);
    if (body.finalize === true) (ws.finalized ??= new Set()).add(rel);
    return manuscriptOf(ws, rel);
  });

  router.add('POST', '/api/workspaces/:ws/artifact/delete', ({ state, user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const result = deleteArtifact(state, ws, requireText(body, 'rel'));
    if (result.reason) throw new HttpError(409, result.reason);
    return result;
  });

  router.add('POST', '/api/workspaces/:ws/artifact/delete-batch', ({ state, user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const rels = requireObject(body).rels;
    if (!Array.isArray(rels) || rels.some((rel) => typeof rel !== 'string')) throw new HttpError(422, 'rels 必须是路径列表');
    if (rels.length === 0) throw new HttpError(422, '没有要删除的产物');
    // Each path in the order given, so an item deleted first no longer blocks the ones after it.
    const results = rels.map((rel) => {
      if (!ws.files.has(rel)) return { rel, status: 'refused', reason: `产物不存在：${rel}` };
      const result = deleteArtifact(state, ws, rel);
      return result.reason ? { rel, status: 'refused', reason: result.reason } : { rel, status: 'ok', reason: '' };
    });
    return { deleted_count: results.filter((r) => r.status === 'ok').length, results };
  });

  router.add('GET', '/api/workspaces/:ws/trash', ({ user, params }) => {
    const ws = findWorkspace(user, params.ws);
    return { items: trashOf(ws).map(({ trash_rel, original_rel, kind_label, deleted_at }) => ({ trash_rel, original_rel, kind_label, deleted_at })) };
  });

  // A restore puts the file back and leaves the pipeline's phase alone.
  router.add('POST', '/api/workspaces/:ws/trash/restore', ({ user, params, body }) => {
    const ws = findWorkspace(user, params.ws);
    const trashRel = requireText(body, 'trash_rel');
    const items = trashOf(ws);
    const item = items.find((i) => i.trash_rel === trashRel);
    if (!item) throw new HttpError(404, '回收站里没有这一项');
    if (ws.files.has(item.original_rel)) throw new HttpError(409, '原位已有新文件，请先删除新文件再恢复');
    ws.files.set(item.original_rel, item.markdown);
    if (item.finalized) (ws.finalized ??= new Set()).add(item.original_rel);
    items.splice(items.indexOf(item), 1);
    return { restored: item.original_rel };
  });
}

// The five-stage book of the artifacts seed: gaps on both sides (章纲 2, 正文 2), an eligible 章纲/第4章,
// 卷纲/第2卷 blocked by it, 章纲/第1章 blocked by its text, a draft and a finalised chapter, and an older trash
// item whose path is taken.
export const ARTIFACTS_BOOK_TITLE = '雾岛归航';

const ARTIFACTS_BOOK_FILES = {
  '主题.md': '# 主题\n\n**题材**：海岛悬疑 × 归乡\n\n- 核心爽点：每解开一封旧信，雾就退去一里。\n- 核心矛盾：回岛的人，正被岛上的人一一忘记。',
  '总纲.md': '# 总纲\n\n| 卷 | 主线 | 卷末爽点 |\n| --- | --- | --- |\n| 第一卷 | 雾起 | 灯塔重新亮起 |\n| 第二卷 | 潮声 | 揭开失踪船队的去向 |\n\n**主角**：沈潮，十年后回到雾岛的邮差。',
  '文风.md': '# 文风\n\n短句，潮湿的冷色调；动作多于形容，对话里留白。',
  '卷纲/第1卷.md': '# 第一卷 雾起\n\n本卷章号范围：第 1-3 章\n\n卷末爽点：灯塔重新亮起，雾退出港口。',
  '卷纲/第2卷.md': '# 第二卷 潮声\n\n本卷章号范围：第 4-6 章\n\n卷末爽点：失踪船队的航海日志浮出水面。',
  '章纲/第1章.md': '# 第1章 雾起\n\n沈潮坐最后一班渡轮回岛，码头上没有一个人认得他。',
  '章纲/第3章.md': '# 第3章 归航\n\n灯塔的看守人交给沈潮一封十年前寄不出的信。',
  '章纲/第4章.md': '# 第4章 潮声\n\n退潮后的礁石上，露出一块刻着船名的木板。',
  '正文/第1章 雾起.md': '# 第1章 雾起\n\n渡轮靠岸的时候，雾正从海面上升起来。\n\n沈潮提着邮包走下跳板，码头上的人看了他一眼，又低头去收缆绳。',
  '正文/第3章 归航.md': '# 第3章 归航\n\n灯塔里很暗，只有看守人手里的马灯在晃。\n\n“这封信，等了你十年。”',
  '人物/主角.md': '# 主角：沈潮\n\n十年后回岛的邮差，记得岛上每一户的门牌。',
  '人物/林秋.md': '# 林秋\n\n灯塔看守人的女儿，替父亲保管着一箱没寄出的信。',
  '人物/阿澈.md': '# 阿澈\n\n渡轮上的少年水手，总在雾里吹口哨。',
};

export function addArtifactsBook(state, user) {
  const ws = addWorkspace(state, user, ARTIFACTS_BOOK_TITLE, { files: ARTIFACTS_BOOK_FILES });
  ws.pipeline = { kind: 'five', phase: 'text', next_unit: '第2章正文', ready: { ready: false, next: 'text' } };
  ws.finalized = new Set(['正文/第3章 归航.md']);
  ws.trashSeq = 1;
  ws.trash = [
    {
      trash_rel: '.trash/0001/主题.md',
      original_rel: '主题.md',
      kind_label: '题材',
      deleted_at: '2026-03-01 09:30:00',
      markdown: '# 主题\n\n（旧稿）一座没有名字的岛。',
      finalized: false,
    },
  ];
  addThread(state, user, ws, '正文对话');
  return ws;
}
