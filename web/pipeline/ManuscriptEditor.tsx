import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { Button } from '../core/Button';
import { cn } from '../core/cn';
import { deleteDraft, loadDraft, saveDraft } from '../core/sessionStore';
import { AnnotationHost } from './AnnotationHost';
import { ArtifactMarkdown } from './ArtifactMarkdown';
import { isFinalized, readManuscript, saveManuscript, type Manuscript } from './manuscript';
import './artifacts.css';

export interface ManuscriptEditorProps {
  workspaceId: string;
  chapter: number;
  /** The chapter text's artifact path; the reading view's annotations belong to it. */
  rel: string;
  reanchorTarget?: string | null;
  onReanchorDone?: () => void;
}

/** How long typing must pause before the edit is kept as a draft in the per-user file. */
export const DRAFT_DELAY_MS = 800;

const HINT = '改完保存；定稿后由陪练回写章纲偏差。';
const HINT_FINALIZED = '已定稿章节不可再编辑；要改先在对话里让陪练处理。';

/**
 * One chapter's manuscript: a reading view and a text area, saved or finalised through the service. Each book and
 * chapter gets an editor of its own, so an answer that arrives after the reader moved on never reaches the
 * chapter now shown, and every chapter starts in the reading view.
 */
export function ManuscriptEditor(props: ManuscriptEditorProps) {
  return <ChapterManuscript key={`${props.workspaceId}\n${props.chapter}`} {...props} />;
}

/** The rendered manuscript as last read or saved, with its annotations. */
export const ManuscriptReading = memo(function ManuscriptReading({
  rel,
  markdown,
  reanchorTarget = null,
  onReanchorDone,
}: {
  rel: string;
  markdown: string;
  reanchorTarget?: string | null;
  onReanchorDone?: () => void;
}) {
  return (
    <div className="outline-markdown manuscript-reading">
      <AnnotationHost
        rel={rel}
        enabled={rel !== ''}
        markdown={markdown}
        reanchorTarget={reanchorTarget}
        onReanchorDone={onReanchorDone}
      >
        <ArtifactMarkdown text={markdown} />
      </AnnotationHost>
    </div>
  );
});

type LoadState = 'loading' | 'failed' | 'ready';

function ChapterManuscript({ workspaceId, chapter, rel, reanchorTarget, onReanchorDone }: ManuscriptEditorProps) {
  const [load, setLoad] = useState<LoadState>('loading');
  const [attempt, setAttempt] = useState(0);
  const [manuscript, setManuscript] = useState<Manuscript | null>(null);
  const [edited, setEdited] = useState('');
  const [saving, setSaving] = useState(false);
  const [mode, setMode] = useState<'reading' | 'editing'>('reading');
  const alive = useRef(true);
  const pending = useRef<{ text: string; unchanged: boolean; timer: ReturnType<typeof setTimeout> } | null>(null);

  // An unsaved edit goes to the per-user file once typing pauses, and at once when the editor is left.
  const flushDraft = useCallback(() => {
    const draft = pending.current;
    if (!draft) return;
    clearTimeout(draft.timer);
    pending.current = null;
    if (draft.unchanged) void deleteDraft(workspaceId, chapter);
    else void saveDraft(workspaceId, chapter, draft.text);
  }, [workspaceId, chapter]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      flushDraft();
    };
  }, [flushDraft]);

  useEffect(() => {
    let live = true;
    Promise.all([readManuscript(workspaceId, chapter), loadDraft(workspaceId, chapter)]).then(
      ([answer, draft]) => {
        if (!live) return;
        // A draft unlike the service's text is what the reader was writing: the text area continues it.
        const keepDraft = draft !== null && answer.exists && draft !== answer.markdown;
        if (draft !== null && draft === answer.markdown) void deleteDraft(workspaceId, chapter, draft);
        setManuscript(answer);
        setEdited(keepDraft ? draft : answer.markdown);
        setLoad('ready');
      },
      () => {
        if (!live) return;
        setLoad('failed');
        toast.error('正文读取失败');
      },
    );
    return () => {
      live = false;
    };
  }, [workspaceId, chapter, attempt]);

  const edit = (text: string) => {
    setEdited(text);
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = { text, unchanged: text === manuscript?.markdown, timer: setTimeout(flushDraft, DRAFT_DELAY_MS) };
  };

  const save = async (finalize: boolean) => {
    if (!edited.trim()) {
      toast.error('正文不能为空');
      return;
    }
    const sent = edited;
    // Until the service holds the text, it stays on disk: a failed save loses nothing.
    flushDraft();
    setSaving(true);
    try {
      const answer = await saveManuscript(workspaceId, chapter, sent, finalize);
      void deleteDraft(workspaceId, chapter, sent);
      toast.success(finalize ? `第 ${chapter} 章已人修定稿，回到对话让陪练做偏差回写` : '已保存');
      if (!alive.current) return;
      setManuscript(answer);
      // Text typed while the save ran is newer than the answer and stays.
      setEdited((current) => (current === sent ? answer.markdown : current));
    } catch {
      toast.error(finalize ? '定稿失败' : '保存失败');
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const retry = () => {
    setLoad('loading');
    setAttempt((n) => n + 1);
  };

  if (load === 'loading') return <p className="manuscript-state">读取正文中…</p>;
  if (load === 'failed') {
    return (
      <div className="manuscript-editor">
        <p className="manuscript-state">正文读取失败。</p>
        <div className="manuscript-actions">
          <Button type="button" variant="outline" size="sm" onClick={retry}>
            重试
          </Button>
        </div>
      </div>
    );
  }
  if (!manuscript || !manuscript.exists) return <p className="manuscript-state">该章正文尚未起草。</p>;

  const finalized = isFinalized(manuscript);
  return (
    <div className="manuscript-editor">
      <div className="manuscript-toolbar">
        <span className={cn('manuscript-status', finalized ? 'finalized' : 'draft')}>
          {finalized ? '已人修定稿' : '初稿待修'}
        </span>
        <div className="manuscript-actions">
          {mode === 'reading' ? (
            <Button
              type="button"
              variant="outline"
              size="sm"
              disabled={finalized}
              title={finalized ? '已定稿章节不可再编辑；要改先划词标注或回对话让陪练处理' : '切到文本框手改正文'}
              onClick={() => setMode('editing')}
            >
              编辑
            </Button>
          ) : (
            <>
              <Button
                type="button"
                variant="outline"
                size="sm"
                title="回到渲染阅读态；未保存的修改保留在本机，再点编辑可继续"
                onClick={() => {
                  flushDraft();
                  setMode('reading');
                }}
              >
                回阅读
              </Button>
              <Button
                type="button"
                variant="outline"
                size="sm"
                disabled={saving || finalized}
                onClick={() => void save(false)}
              >
                {saving ? '保存中' : '保存'}
              </Button>
              <Button type="button" size="sm" disabled={saving || finalized} onClick={() => void save(true)}>
                人修定稿
              </Button>
            </>
          )}
        </div>
      </div>
      {mode === 'reading' ? (
        <ManuscriptReading rel={rel} markdown={manuscript.markdown} reanchorTarget={reanchorTarget} onReanchorDone={onReanchorDone} />
      ) : (
        <>
          <textarea
            className="manuscript-textarea"
            value={edited}
            disabled={finalized}
            aria-label={`第 ${chapter} 章正文编辑`}
            spellCheck={false}
            onChange={(event) => edit(event.target.value)}
          />
          <p className="manuscript-hint">{finalized ? HINT_FINALIZED : HINT}</p>
        </>
      )}
    </div>
  );
}
