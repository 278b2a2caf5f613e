import { BookOpen, Layers, ListTree, Plus, ScrollText, type LucideIcon } from 'lucide-react';
import { useEffect, useId, useState, type RefObject } from 'react';
import { cn } from '../core/cn';
import { RenderBoundary } from '../core/RenderBoundary';
import type { WritingSkill } from '../core/types';
import { AccountDialogFrame } from './AccountDialogFrame';
import { EntryActions } from './EntryActions';
import { SkillEditor, type SkillEditorMode } from './SkillEditor';
import { useDialogAction } from './useDialogAction';
import { MAX_ENABLED_SKILLS, skillStages, useWritingSkillStore, type EnabledEntry } from './useWritingSkillStore';
import { accountToasts } from '../core/toasts';

export interface WritingSkillsDialogProps {
  onClose: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

const stageIcons: Record<string, LucideIcon> = { outline: ScrollText, volume: Layers, chapter: ListTree, text: BookOpen };

/**
 * The skills listed for a stage: the user's own, where a candidate with the same id shows the candidate's
 * record, then the stage's other candidates.
 */
export function stageSkillList(stage: string, skills: WritingSkill[], candidates: WritingSkill[]): WritingSkill[] {
  const stageCandidates = candidates.filter((c) => c.stage === stage);
  const byId = new Map(stageCandidates.map((c) => [c.skill_id, c]));
  const own = skills.filter((s) => s.stage === stage);
  const ownIds = new Set(own.map((s) => s.skill_id));
  return [...own.map((s) => byId.get(s.skill_id) ?? s), ...stageCandidates.filter((c) => !ownIds.has(c.skill_id))];
}

const enabledIds = (enabled: EnabledEntry[], stage: string) => enabled.filter((e) => e.stage === stage).map((e) => e.skill_id);

const skillStore = () => useWritingSkillStore.getState();

// Both reads at once; their failures are the store's to show.
const loadBoth = () => Promise.allSettled([skillStore().loadSkills(), skillStore().loadEnabled()]);

/** The writing skills of the account: one tab per stage, at most five enabled in each. */
export function WritingSkillsDialog({ onClose, returnFocusRef }: WritingSkillsDialogProps) {
  const skills = useWritingSkillStore((s) => s.skills);
  const enabled = useWritingSkillStore((s) => s.enabled);
  const pendingStages = useWritingSkillStore((s) => s.pendingStages);
  const candidates = useWritingSkillStore((s) => s.candidates);
  const loading = useWritingSkillStore((s) => s.skillsLoading || s.enabledLoading || !s.enabledLoaded);
  const storeError = useWritingSkillStore((s) => s.skillsError || s.enabledError);

  const [tab, setTab] = useState(skillStages[0].phase);
  const [choices, setChoices] = useState<Record<string, string[]>>({});
  const [editor, setEditor] = useState<SkillEditorMode | null>(null);
  const { busy, error: localError, setError: setLocalError, run, isBusy, isMounted } = useDialogAction();
  const baseId = useId();

  const reload = () => {
    setLocalError('');
    void loadBoth();
  };

  useEffect(() => {
    void loadBoth();
  }, []);

  const label = skillStages.find((s) => s.phase === tab)?.label ?? tab;
  const pending = pendingStages.includes(tab);
  const list = stageSkillList(tab, skills, candidates);
  const listed = new Set(list.map((s) => s.skill_id));
  const chosen = pending ? (choices[tab] ?? []).filter((id) => listed.has(id)) : enabledIds(enabled, tab);

  const saveChoice = (ids: string[]) =>
    run(async () => {
      await skillStore().saveEnabled(tab, ids);
    }, '保存失败，请重试。');

  const toggle = (skillId: string, on: boolean) => {
    if (isBusy()) return;
    if (on && chosen.length >= MAX_ENABLED_SKILLS) {
      accountToasts().error(`「${label}」阶段最多同时启用 ${MAX_ENABLED_SKILLS} 条技能。`);
      return;
    }
    const next = on ? [...chosen.filter((id) => id !== skillId), skillId] : chosen.filter((id) => id !== skillId);
    if (pending) setChoices((all) => ({ ...all, [tab]: next }));
    else void saveChoice(next);
  };

  const askDelete = (skill: WritingSkill) => {
    if (isBusy()) return;
    if (!window.confirm(`确定删除技能「${skill.name}」？全部作品将不再使用该技能。`)) return;
    const said = accountToasts();
    void run(async () => {
      if (!(await skillStore().removeSkill(skill.skill_id))) return;
      if (isMounted()) {
        setChoices((all) =>
          Object.fromEntries(Object.entries(all).map(([stage, ids]) => [stage, ids.filter((id) => id !== skill.skill_id)])),
        );
      }
      await skillStore().loadEnabled();
      if (isMounted()) said.success('技能已删除。');
    }, '删除失败，请重试。');
  };

  const panelId = `${baseId}-panel`;
  const errorText = localError || storeError;

  return (
    <AccountDialogFrame
      title="写作技能"
      description="个人账号配置，对全部作品生效。修改从下一次生成生效。"
      closeLabel="关闭写作技能"
      closeIconSize={17}
      busy={busy}
      locked={busy || editor !== null}
      onClose={onClose}
      returnFocusRef={returnFocusRef}
    >
      <div className="writing-skills-tabs" role="tablist" aria-label="技能阶段">
        {skillStages.map((stage) => {
          const Icon = stageIcons[stage.phase] ?? ScrollText;
          const isPending = pendingStages.includes(stage.phase);
          const open = stage.phase === tab;
          return (
            <button
              key={stage.phase}
              type="button"
              role="tab"
              id={`${baseId}-${stage.phase}`}
              aria-selected={open}
              aria-controls={panelId}
              className={cn('writing-skills-tab', open && 'active', isPending && 'pending')}
              disabled={busy}
              onClick={() => {
                setTab(stage.phase);
                setLocalError('');
              }}
            >
              <Icon size={15} aria-hidden="true" />
              <span>{stage.label}</span>
              <span className="writing-skills-tab-count">
                {isPending ? '待选择' : `${enabledIds(enabled, stage.phase).length}/${MAX_ENABLED_SKILLS}`}
              </span>
            </button>
          );
        })}
      </div>
      {errorText ? (
        <div className="writing-skills-error">
          <p role="alert">{errorText}</p>
          {storeError ? (
            <button type="button" className="sidebar-skill-new" disabled={busy} onClick={reload}>
              重试加载技能
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="writing-skills-panel" role="tabpanel" id={panelId} aria-labelledby={`${baseId}-${tab}`}>
        {storeError ? null : loading ? (
          <p className="writing-skills-empty" role="status">
            正在加载技能…
          </p>
        ) : (
          <>
            <div className="writing-skills-popover-head">
              <strong>{label}技能</strong>
              <span className="writing-skills-count">
                {chosen.length}/{MAX_ENABLED_SKILLS} {pending ? '已选择' : '已启用'}
              </span>
            </div>
            {pending ? (
              <p className="writing-skills-pending" role="status">
                旧作品的{label}技能合并后超额。请选择最多五条并保存；仅暂停{label}的新生成，其他阶段照常。
              </p>
            ) : null}
            {list.length === 0 ? (
              <p className="writing-skills-empty">还没有{label}技能。新建技能后可在全部作品中启用。</p>
            ) : (
              <ul className="writing-skills-list">
                {list.map((skill) => {
                  const ticked = chosen.includes(skill.skill_id);
                  return (
                    <li key={skill.skill_id} className={cn('sidebar-skill-entry', ticked && 'on')}>
                      <RenderBoundary fallback="此技能无法显示。" resetKey={skill}>
                        <label className="writing-skills-item">
                          <input
                            type="checkbox"
                            checked={ticked}
                            disabled={busy}
                            onChange={(event) => toggle(skill.skill_id, event.target.checked)}
                          />
                          <span className="writing-skills-item-copy">
                            <strong className="writing-skills-item-name">{skill.name}</strong>
                            <span className="writing-skills-item-desc" title={skill.description}>
                              {skill.description}
                            </span>
                          </span>
                        </label>
                        <EntryActions
                          name={skill.name}
                          editLabel="编辑"
                          disabled={busy}
                          onEdit={() => setEditor({ kind: 'edit', skill })}
                          onDelete={() => askDelete(skill)}
                        />
                      </RenderBoundary>
                    </li>
                  );
                })}
              </ul>
            )}
            <div className="writing-skills-panel-actions">
              <button
                type="button"
                className="sidebar-skill-new"
                disabled={busy}
                onClick={() => setEditor({ kind: 'new', stage: tab })}
              >
                <Plus size={14} aria-hidden="true" />
                新建{label}技能
              </button>
              {pending ? (
                <button
                  type="button"
                  className="modal-button modal-primary"
                  disabled={busy}
                  onClick={() => void saveChoice(chosen)}
                >
                  {busy ? '保存中…' : `保存${label}选择`}
                </button>
              ) : null}
            </div>
            <p className="writing-skills-hint">每阶段最多启用五条；与表达铁律冲突时以铁律为准。</p>
          </>
        )}
      </div>
      {editor ? <SkillEditor mode={editor} onClose={() => setEditor(null)} /> : null}
    </AccountDialogFrame>
  );
}
