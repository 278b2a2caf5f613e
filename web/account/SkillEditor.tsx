import { useRef, useState, type FormEvent } from 'react';
import { createWritingSkill, updateWritingSkill } from '../core/api';
import { failureText } from '../core/client';
import type { WritingSkill } from '../core/types';
import { AuthField } from '../core/AuthField';
import { AccountDialogFrame } from './AccountDialogFrame';
import { MAX_SKILL_CONTENT, skillStages, useWritingSkillStore } from './useWritingSkillStore';
import { accountToasts } from '../core/toasts';

export type SkillEditorMode = { kind: 'new'; stage: string } | { kind: 'edit'; skill: WritingSkill };

export interface SkillEditorProps {
  mode: SkillEditorMode;
  onClose: () => void;
}

// A field of the skill as the service gave it: one that is no text starts empty.
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** Creates a writing skill, or edits one; stacked above the skills dialog. */
export function SkillEditor({ mode, onClose }: SkillEditorProps) {
  const skill = mode.kind === 'edit' ? mode.skill : null;
  const [stage, setStage] = useState(skill ? skill.stage : mode.kind === 'new' ? mode.stage : 'outline');
  const [name, setName] = useState(text(skill?.name));
  const [description, setDescription] = useState(text(skill?.description));
  const [content, setContent] = useState(text(skill?.content));
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);

  const length = content.trim().length;
  const overLimit = length > MAX_SKILL_CONTENT;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (savingNow.current) return;
    const record = { name: name.trim(), description: description.trim(), content: content.trim(), stage };
    if (!record.name || !record.description || !record.content) {
      setError('名称、说明、指令正文都不能为空。');
      return;
    }
    if (record.content.length > MAX_SKILL_CONTENT) {
      setError(`指令正文不能超过 ${MAX_SKILL_CONTENT} 字。`);
      return;
    }
    savingNow.current = true;
    const said = accountToasts();
    setSaving(true);
    setError('');
    try {
      if (skill) await updateWritingSkill(skill.skill_id, record);
      else await createWritingSkill(record);
    } catch (failure) {
      savingNow.current = false;
      setSaving(false);
      setError(failureText(failure, '保存失败，请重试。'));
      return;
    }
    savingNow.current = false;
    said.success('技能已保存，下一次生成使用新设置。');
    onClose();
    const store = useWritingSkillStore.getState();
    const results = await Promise.allSettled([store.loadSkills(), store.loadEnabled()]);
    if (results.some((result) => result.status === 'rejected')) said.error('技能已保存，列表刷新失败，请重试。');
  };

  return (
    <AccountDialogFrame
      title={skill ? `编辑「${skill.name}」` : '新建写作技能'}
      description="保存到个人技能库，全部作品共用。"
      closeLabel="关闭技能编辑"
      busy={saving}
      locked={saving}
      onClose={onClose}
      overlayClassName="skill-editor-overlay"
      contentClassName="skill-dialog"
    >
      <form className="skill-dialog-form" onSubmit={(event) => void submit(event)}>
        <label className="auth-field">
          适用阶段
          <select className="auth-input" value={stage} disabled={saving} onChange={(event) => setStage(event.target.value)}>
            {skillStages.map((s) => (
              <option key={s.phase} value={s.phase}>
                {s.label}
              </option>
            ))}
          </select>
        </label>
        <AuthField label="名称" type="text" value={name} disabled={saving} onChange={setName} />
        <AuthField label="一句话说明" type="text" value={description} disabled={saving} onChange={setDescription} />
        <label className="auth-field">
          指令正文
          <textarea
            className="auth-input wskill-content"
            value={content}
            disabled={saving}
            onChange={(event) => setContent(event.target.value)}
          />
        </label>
        <p className={overLimit ? 'wskill-form-tip error-copy' : 'wskill-form-tip'}>
          {length}/{MAX_SKILL_CONTENT} 字 · 仅在对应阶段生效，与表达铁律冲突时以铁律为准。
        </p>
        {error ? (
          <p className="error-copy" role="alert">
            {error}
          </p>
        ) : null}
        <div className="modal-actions">
          <button type="button" className="modal-button modal-cancel" disabled={saving} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="modal-button modal-primary" disabled={saving || overLimit}>
            {saving ? '保存中…' : skill ? '更新技能' : '保存技能'}
          </button>
        </div>
      </form>
    </AccountDialogFrame>
  );
}
