import { create } from 'zustand';
import { deleteWritingSkill, fetchEnabledSkills, fetchWritingSkills, saveEnabledSkills } from '../core/api';
import { registerAccountState } from '../core/accountEvents';
import { failureText } from '../core/client';
import type { EnabledSkills, WritingSkill } from '../core/types';
import { recordsOf } from '../core/records';

export const MAX_ENABLED_SKILLS = 5;
/** UTF-16 code units of the trimmed instructions, as the web platform counts a text's length. */
export const MAX_SKILL_CONTENT = 20000;
export const SKILLS_LOAD_FAILED = '技能加载失败。';
export const ENABLED_LOAD_FAILED = '启用设置加载失败。';

/** The stages that take writing skills, in the order of the skill settings' picker. */
export const skillStages: ReadonlyArray<{ phase: string; label: string }> = [
  { phase: 'outline', label: '总纲' },
  { phase: 'volume', label: '卷纲' },
  { phase: 'chapter', label: '章纲' },
  { phase: 'text', label: '正文' },
];

export interface EnabledEntry {
  skill_id: string;
  stage: string;
}

export interface WritingSkillState {
  skills: WritingSkill[];
  skillsLoading: boolean;
  skillsError: string;
  enabled: EnabledEntry[];
  enabledLoaded: boolean;
  enabledLoading: boolean;
  enabledError: string;
  pendingStages: string[];
  candidates: WritingSkill[];
  /** Reads the skills; rejects with the failure after recording it. */
  loadSkills: () => Promise<void>;
  /** Reads the enabled set; rejects with the failure after recording it. */
  loadEnabled: () => Promise<void>;
  /** True when the answer was applied, false when it came stale; a failure rejects unrecorded. */
  saveEnabled: (stage: string, skillIds: string[]) => Promise<boolean>;
  /** False when the account changed meanwhile. */
  removeSkill: (skillId: string) => Promise<boolean>;
  clear: () => void;
}

const emptyFields = {
  skills: [],
  skillsLoading: false,
  skillsError: '',
  enabled: [],
  enabledLoaded: false,
  enabledLoading: false,
  enabledError: '',
  pendingStages: [],
  candidates: [],
} satisfies Partial<WritingSkillState>;

// Outside the state: they order the asynchronous work and must not cause renders. The epoch changes with the
// account; each request number with every read of its list (and, for the enabled set, every save of it).
let epoch = 0;
let skillsRequest = 0;
let enabledRequest = 0;
// The skills are the account's: at its end they empty and every answer still out for them is dropped.
registerAccountState('writing skills: epoch, requests, skills', () => {
  epoch += 1;
  skillsRequest += 1;
  enabledRequest += 1;
  useWritingSkillStore.setState({ ...emptyFields });
});

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

function received(answer: EnabledSkills) {
  return {
    enabled: recordsOf<EnabledEntry>(answer?.enabled),
    pendingStages: list<string>(answer?.pending_stages),
    candidates: recordsOf<WritingSkill>(answer?.candidates),
    enabledLoaded: true,
  };
}

export const useWritingSkillStore = create<WritingSkillState>()((set) => ({
  ...emptyFields,

  loadSkills: async () => {
    const started = epoch;
    const mine = ++skillsRequest;
    const current = () => epoch === started && skillsRequest === mine;
    set({ skillsLoading: true, skillsError: '' });
    try {
      const skills = await fetchWritingSkills();
      if (current()) set({ skills: recordsOf<WritingSkill>(skills) });
    } catch (failure) {
      if (current()) set({ skillsError: failureText(failure, SKILLS_LOAD_FAILED) });
      throw failure;
    } finally {
      if (current()) set({ skillsLoading: false });
    }
  },

  loadEnabled: async () => {
    const started = epoch;
    const mine = ++enabledRequest;
    const current = () => epoch === started && enabledRequest === mine;
    set({ enabledLoading: true, enabledError: '' });
    try {
      const answer = await fetchEnabledSkills();
      if (current()) set(received(answer));
    } catch (failure) {
      if (current()) set({ enabledError: failureText(failure, ENABLED_LOAD_FAILED) });
      throw failure;
    } finally {
      if (current()) set({ enabledLoading: false });
    }
  },

  saveEnabled: async (stage, skillIds) => {
    const started = epoch;
    const mine = ++enabledRequest;
    const current = () => epoch === started && enabledRequest === mine;
    try {
      const answer = await saveEnabledSkills(stage, skillIds);
      if (!current()) return false;
      set({ ...received(answer), enabledError: '' });
      return true;
    } finally {
      if (current()) set({ enabledLoading: false });
    }
  },

  removeSkill: async (skillId) => {
    const started = epoch;
    await deleteWritingSkill(skillId);
    if (epoch !== started) return false;
    set((s) => ({
      skills: s.skills.filter((skill) => skill.skill_id !== skillId),
      enabled: s.enabled.filter((entry) => entry.skill_id !== skillId),
      candidates: s.candidates.filter((skill) => skill.skill_id !== skillId),
    }));
    return true;
  },

  clear: () => {
    epoch += 1;
    skillsRequest += 1;
    enabledRequest += 1;
    set({ ...emptyFields });
  },
}));
