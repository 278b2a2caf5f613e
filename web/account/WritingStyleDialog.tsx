import { useEffect, useState, type FormEvent, type RefObject } from 'react';
import { importWritingStyle } from '../core/api';
import { cn } from '../core/cn';
import { MarkdownView, plainFlavour } from '../core/markdown';
import { AuthField } from '../core/AuthField';
import { RenderBoundary } from '../core/RenderBoundary';
import { AccountDialogFrame } from './AccountDialogFrame';
import { EntryActions } from './EntryActions';
import { useDialogAction } from './useDialogAction';
import { useWritingStyleStore } from './useWritingStyleStore';
import { accountToasts } from '../core/toasts';

export type WritingStyleDialogMode = 'library' | 'save' | 'import';

export interface WritingStyleDialogProps {
  mode: WritingStyleDialogMode;
  workspaceId?: string;
  onClose: () => void;
  /** Takes the new card's text, or null when the answer did not carry it. */
  onImported?: (content: string | null) => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

const titles = { library: '个人文风库', save: '保存文风', import: '导入文风' } as const;
const descriptions = {
  library: '文风按账号保存。修改或删除库中文风，不影响作品副本。',
  save: '整张文风卡原样保存。默认另存，选中旧文风才更新。',
  import: '选择个人文风，直接替换当前作品文风。已有文稿和阶段保留。',
} as const;

const ACTION_FAILED = '操作失败，请重试。';
const NAME_OR_TARGET = '请填写名称或重新选择要更新的文风。';

const styleStore = () => useWritingStyleStore.getState();

/** The personal writing-style library: browse, rename and delete; or save the book's card; or import into the book. */
export function WritingStyleDialog({ mode, workspaceId, onClose, onImported, returnFocusRef }: WritingStyleDialogProps) {
  const assets = useWritingStyleStore((s) => s.assets);
  const loaded = useWritingStyleStore((s) => s.loaded);
  const loading = useWritingStyleStore((s) => s.loading);
  const storeError = useWritingStyleStore((s) => s.error);

  const [selectedId, setSelectedId] = useState('');
  const [target, setTarget] = useState('');
  const [newName, setNewName] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const { busy, error: localError, setError: setLocalError, run, isBusy, isMounted } = useDialogAction();

  useEffect(() => {
    styleStore().load().catch(() => undefined);
  }, []);

  const selected = assets.find((style) => style.style_id === selectedId);

  const askDelete = (id: string, name: string) => {
    if (isBusy()) return;
    if (!window.confirm(`删除文风「${name}」？已经导入的作品不受影响。`)) return;
    void run(async () => {
      await styleStore().remove(id);
    }, ACTION_FAILED);
  };

  const submitRename = (event: FormEvent) => {
    event.preventDefault();
    if (isBusy() || !renaming) return;
    const name = renaming.name.trim();
    if (!name) {
      setLocalError('文风名称不能为空白。');
      return;
    }
    void run(async () => {
      if ((await styleStore().rename(renaming.id, name)) && isMounted()) setRenaming(null);
    }, ACTION_FAILED);
  };

  const blocked = loading || !loaded || !!storeError || !workspaceId;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (isBusy() || blocked || !workspaceId) return;
    const said = accountToasts();
    if (mode === 'save') {
      const targetStyle = target ? assets.find((style) => style.style_id === target) : undefined;
      const name = target ? (targetStyle?.name ?? '') : newName.trim();
      if (!name || (target && !targetStyle)) {
        setLocalError(NAME_OR_TARGET);
        return;
      }
      void run(async () => {
        const saved = await styleStore().save(workspaceId, name, target || undefined);
        if (!saved || !isMounted()) return;
        said.success('文风已保存到个人库。');
        onClose();
      }, ACTION_FAILED);
    } else if (mode === 'import' && selected) {
      void run(async () => {
        const answer = await importWritingStyle(workspaceId, selected.style_id);
        if (!isMounted()) return;
        onImported?.(typeof answer?.content === 'string' ? answer.content : null);
        said.success('文风已导入，后续生成使用新文风。');
        onClose();
      }, ACTION_FAILED);
    }
  };

  const submitLabel = busy ? '处理中…' : mode === 'import' ? '导入选中文风' : target ? '更新选中文风' : '保存到个人库';

  return (
    <AccountDialogFrame
      title={titles[mode]}
      description={descriptions[mode]}
      closeLabel="关闭文风"
      busy={busy}
      locked={busy}
      onClose={onClose}
      returnFocusRef={returnFocusRef}
    >
      {/* A library answer it cannot draw leaves the frame and its close button. */}
      <RenderBoundary fallback="文风库无法显示。" resetKey={assets}>
        {storeError ? (
          <div className="writing-skills-error">
            <p role="alert">{storeError}</p>
            <button
              type="button"
              className="sidebar-skill-new"
              disabled={busy || loading}
              onClick={() => void styleStore().load().catch(() => undefined)}
            >
              重试加载文风
            </button>
          </div>
        ) : null}
        {localError ? (
          <p className="error-copy" role="alert">
            {localError}
          </p>
        ) : null}
        {loading ? (
          <p className="writing-skills-empty" role="status">
            正在加载文风…
          </p>
        ) : !storeError && loaded ? (
          assets.length === 0 ? (
            <p className="writing-skills-empty">还没有保存文风。先在作品中通过对话生成文风，再点击「保存文风」。</p>
          ) : (
            <div className="writing-styles-browser">
              <ul className="writing-styles-list">
                {assets.map((style) => (
                  <li key={style.style_id} className={cn('sidebar-skill-entry', style.style_id === selectedId && 'selected')}>
                    <button
                      type="button"
                      className="writing-style-name"
                      aria-label={`查看 ${style.name}`}
                      aria-pressed={style.style_id === selectedId}
                      disabled={busy}
                      onClick={() => setSelectedId(style.style_id)}
                    >
                      {style.name}
                    </button>
                    {mode === 'library' ? (
                      <EntryActions
                        name={style.name}
                        editLabel="改名"
                        disabled={busy}
                        onEdit={() => {
                          setRenaming({ id: style.style_id, name: style.name });
                          setLocalError('');
                        }}
                        onDelete={() => askDelete(style.style_id, style.name)}
                      />
                    ) : null}
                  </li>
                ))}
              </ul>
              <section className="writing-style-preview" aria-label="文风全文">
                {!selected ? (
                  <p className="writing-skills-empty">选择一份文风查看全文。</p>
                ) : typeof selected.content !== 'string' ? (
                  // A library listed as summaries carries no card text.
                  <p className="writing-skills-empty">未收到这份文风的全文。</p>
                ) : (
                  <RenderBoundary fallback="此文风无法显示。" resetKey={selected}>
                    <MarkdownView flavour={plainFlavour}>{selected.content}</MarkdownView>
                  </RenderBoundary>
                )}
              </section>
            </div>
          )
        ) : null}
        {mode === 'library' && renaming && !loading && !storeError && loaded ? (
          <form className="writing-style-rename" onSubmit={submitRename}>
            <AuthField
              label="新名称"
              type="text"
              value={renaming.name}
              disabled={busy}
              autoFocus
              onChange={(name) => setRenaming({ ...renaming, name })}
            />
            <button type="submit" className="modal-button modal-primary" disabled={busy}>
              确认改名
            </button>
            <button type="button" className="modal-button modal-cancel" disabled={busy} onClick={() => setRenaming(null)}>
              取消
            </button>
          </form>
        ) : null}
        {mode !== 'library' ? (
          <form className="writing-style-save" onSubmit={submit}>
            {mode === 'save' ? (
              <label className="auth-field">
                保存方式
                <select
                  className="auth-input"
                  value={target}
                  disabled={busy || loading || !!storeError}
                  onChange={(event) => setTarget(event.target.value)}
                >
                  <option value="">另存为新文风</option>
                  {assets.map((style) => (
                    <option key={style.style_id} value={style.style_id}>
                      更新「{style.name}」
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {mode === 'save' && !target ? (
              <AuthField label="文风名称" type="text" value={newName} disabled={busy} onChange={setNewName} />
            ) : null}
            <div className="modal-actions">
              <button type="button" className="modal-button modal-cancel" disabled={busy} onClick={onClose}>
                取消
              </button>
              <button
                type="submit"
                className="modal-button modal-primary"
                disabled={busy || blocked || (mode === 'import' && !selected)}
              >
                {submitLabel}
              </button>
            </div>
          </form>
        ) : null}
      </RenderBoundary>
    </AccountDialogFrame>
  );
}
