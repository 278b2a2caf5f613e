// Writing skills per user, the enabled set per stage (at most five) and the merge state of older works: stages
// whose merged set ran over the limit wait for a choice, and candidate skills are offered for it.
import { HttpError, requireObject, requireText } from './http.mjs';
import { newId } from './state.mjs';

export const SKILL_STAGES = ['outline', 'volume', 'chapter', 'text'];
export const MAX_ENABLED_SKILLS = 5;
export const MAX_SKILL_CONTENT = 20000; // UTF-16 units of the trimmed instructions, as JavaScript counts length

const skillRecord = (s) => ({ skill_id: s.skill_id, name: s.name, description: s.description, content: s.content, stage: s.stage });

export function enabledRecord(user) {
  const merge = user.skillMerge;
  return {
    enabled: merge.enabled.map((e) => ({ skill_id: e.skill_id, stage: e.stage })),
    pending_stages: [...merge.pending_stages],
    candidates: merge.candidates.map(skillRecord),
  };
}

export function addSkill(user, { name, description, content, stage }, { id = newId('skill') } = {}) {
  const skill = { skill_id: id, name, description, content, stage };
  user.skills.push(skill);
  return skill;
}

function requireStage(stage) {
  if (!SKILL_STAGES.includes(stage)) throw new HttpError(422, `未知的阶段 ${stage}`);
  return stage;
}

// Every member trimmed and non-empty, a known stage, the instructions within the limit.
function readSkill(body) {
  const out = {};
  for (const key of ['name', 'description', 'content', 'stage']) {
    out[key] = requireText(body, key).trim();
    if (!out[key]) throw new HttpError(422, `${key} 不能为空`);
  }
  requireStage(out.stage);
  if (out.content.length > MAX_SKILL_CONTENT) throw new HttpError(422, `指令正文不能超过 ${MAX_SKILL_CONTENT} 字`);
  return out;
}

// A candidate's id is taken like one of the user's own.
function knownIds(user) {
  return new Set([...user.skills, ...user.skillMerge.candidates].map((s) => s.skill_id));
}

function requireKnown(user, id) {
  if (!knownIds(user).has(id)) throw new HttpError(404, '技能不存在');
}

export function setEnabled(user, stage, ids) {
  const merge = user.skillMerge;
  merge.enabled = [...merge.enabled.filter((e) => e.stage !== stage), ...ids.map((skill_id) => ({ skill_id, stage }))];
  merge.pending_stages = merge.pending_stages.filter((s) => s !== stage);
}

export function register(router) {
  router.add('GET', '/api/writing-skills', ({ user }) => user.skills.map(skillRecord));

  // Before "/:skill": the router takes the first match.
  router.add('GET', '/api/writing-skills/enabled', ({ user }) => enabledRecord(user));
  router.add('PUT', '/api/writing-skills/enabled', ({ user, body }) => {
    const stage = requireStage(requireText(body, 'stage'));
    const ids = requireObject(body).skill_ids;
    if (!Array.isArray(ids) || ids.some((id) => typeof id !== 'string')) throw new HttpError(422, 'skill_ids 必须是文本列表');
    const unique = [...new Set(ids)];
    if (unique.length > MAX_ENABLED_SKILLS) throw new HttpError(422, `每个阶段最多启用 ${MAX_ENABLED_SKILLS} 条技能`);
    const known = knownIds(user);
    const unknown = unique.find((id) => !known.has(id));
    if (unknown !== undefined) throw new HttpError(422, `技能 ${unknown} 不存在`);
    setEnabled(user, stage, unique);
    return enabledRecord(user);
  });

  router.add('POST', '/api/writing-skills', ({ user, body }) => skillRecord(addSkill(user, readSkill(body))));

  router.add('PUT', '/api/writing-skills/:skill', ({ user, params, body }) => {
    const fields = readSkill(body);
    requireKnown(user, params.skill);
    for (const skill of [...user.skills, ...user.skillMerge.candidates]) {
      if (skill.skill_id === params.skill) Object.assign(skill, fields);
    }
    return { ok: true };
  });

  router.add('DELETE', '/api/writing-skills/:skill', ({ user, params }) => {
    requireKnown(user, params.skill);
    const merge = user.skillMerge;
    const other = (s) => s.skill_id !== params.skill;
    user.skills = user.skills.filter(other);
    merge.candidates = merge.candidates.filter(other);
    merge.enabled = merge.enabled.filter(other);
    return { ok: true };
  });
}

// Test control: set the merge state (enabled entries, pending stages, candidates) of a user.
export function registerControl(router, userFor) {
  router.add('POST', '/__control/skills', ({ state, body = {} }) => {
    const user = userFor(state, body);
    const merge = user.skillMerge;
    const listOf = (key) => {
      if (!Array.isArray(body[key])) throw new HttpError(422, `${key} 必须是列表`);
      return body[key];
    };
    if (body.enabled !== undefined) {
      merge.enabled = listOf('enabled').map((e) => ({ skill_id: String(e.skill_id), stage: requireStage(e.stage) }));
    }
    if (body.pending_stages !== undefined) merge.pending_stages = listOf('pending_stages').map(requireStage);
    if (body.candidates !== undefined) {
      merge.candidates = listOf('candidates').map((c) => ({ ...readSkill(c), skill_id: requireText(c, 'skill_id') }));
    }
    return enabledRecord(user);
  });
}
