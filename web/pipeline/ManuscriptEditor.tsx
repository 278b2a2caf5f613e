import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '../core/Button';
import { cn } from '../core/cn';
import { deleteDraft, loadDraft, saveDraft, type ChapterDraft } from '../core/sessionStore';
import { AnnotationHost } from './AnnotationHost';
import { ArtifactMarkdown } from './ArtifactMarkdown';
import { draftWaiting, draftWritten } from './draftWrites';
import { isFinalized, readManuscript, saveManuscript, type Manuscript } from './manuscript';
import './artifacts.css';
import { accountToasts } from '../core/toasts';

export interface ManuscriptEditorProps {
  workspaceId: string;
  chapter: number;
  /** The chapter text's artifact path; the reading view's annotations belong to it. */
  rel: string;
  reanchorTarget?: string | null;
  /** Grows with every re-anchor request, also one for the same annotation again. */
  reanchorRequest?: number;
  onReanchorDone?: () => void;
}

/** How long typing must pause before the edit is kept as a draft in the per-user file. */
export const DRAFT_DELAY_MS = 800;

const HINT = '改完保存；定稿后由陪练回写章纲偏差。';
const HINT_FINALIZED = '已定稿章节不可再编辑；要改先在对话里让陪练处理。';
const OFFER_TEXT = '本机有一份未保存的修改，写于正文被更新之前；恢复后保存会覆盖更新后的正文。';

function editTitle(finalized: boolean, offered: boolean) {
  if (finalized) return '已定稿章节不可再编辑；要改先划词标注或回对话让陪练处理';
  return offered ? '先恢复或丢弃本机的修改' : '切到文本框手改正文';
}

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

/**
 * What a stored draft means for the text just read: continued when it was written over this very text, offered
 * when the service text changed since (the assistant revised it, or it was redone), gone when it equals it.
 * A finalised chapter is never continued: its text area is disabled.
 */
export function draftUse(draft: ChapterDraft | null, answer: Manuscript): 'none' | 'stale' | 'continue' | 'offer' {
  if (draft === null || !answer.exists) return 'none';
  if (draft.markdown === answer.markdown) return 'stale';
  return draft.base === answer.markdown && !isFinalized(answer) ? 'continue' : 'offer';
}

function ChapterManuscript({ workspaceId, chapter, rel, reanchorTarget, reanchorRequest = 0, onReanchorDone }: ManuscriptEditorProps) {
  const [load, setLoad] = useState<LoadState>('loading');
  const [attempt, setAttempt] = useState(0);
  const [manuscript, setManuscript] = useState<Manuscript | null>(null);
  const [edited, setEdited] = useState('');
  const [offered, setOffered] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [mode, setMode] = useState<'reading' | 'editing'>('reading');
  const alive = useRef(true);
  // The service text an edit starts from, recorded with every draft.
  const base = useRef('');
  const pending = useRef<{ text: string; timer: ReturnType<typeof setTimeout> } | null>(null);

  // An unsaved edit goes to the per-user file once typing pauses, and at once when the editor is left, the page
  // closes or the account ends.
  const flushDraft = useCallback((): Promise<void> => {
    const draft = pending.current;
    if (!draft) return Promise.resolve();
    clearTimeout(draft.timer);
    pending.current = null;
    draftWritten(pending);
    if (draft.text === base.current) return deleteDraft(workspaceId, chapter);
    return saveDraft(workspaceId, chapter, draft.text, base.current);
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
    const said = accountToasts();
    Promise.all([readManuscript(workspaceId, chapter), loadDraft(workspaceId, chapter)]).then(
      ([answer, draft]) => {
        if (!live) return;
        const use = draftUse(draft, answer);
        if (use === 'stale') void deleteDraft(workspaceId, chapter, answer.markdown);
        base.current = answer.markdown;
        setManuscript(answer);
        // A draft over this very text is what the reader was writing: the text area continues it. One over an
        // older text would undo the newer one on the next save, so it only waits for the reader's choice.
        setEdited(use === 'continue' && draft ? draft.markdown : answer.markdown);
        setOffered(use === 'offer' && draft ? draft.markdown : null);
        setLoad('ready');
      },
      () => {
        if (!live) return;
        setLoad('failed');
        said.error('正文读取失败');
      },
    );
    return () => {
      live = false;
    };
  }, [workspaceId, chapter, attempt]);

  // A re-anchor takes its new passage from a selection in the reading view; the text area cannot give one.
  // The edit stays, as with 回阅读.
  // Every request counts, also one for the same annotation after the reader went back to the text area.
  const request = reanchorTarget == null ? null : `${reanchorRequest}\n${reanchorTarget}`;
  const [seenRequest, setSeenRequest] = useState(request);
  if (request !== seenRequest) {
    setSeenRequest(request);
    if (request !== null) setMode('reading');
  }

  const edit = (text: string) => {
    setEdited(text);
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = { text, timer: setTimeout(flushDraft, DRAFT_DELAY_MS) };
    draftWaiting(pending, flushDraft);
  };

  const restoreOffered = () => {
    if (offered === null) return;
    setOffered(null);
    setMode('editing');
    edit(offered);
    flushDraft();
  };

  const discardOffered = () => {
    if (offered === null) return;
    void deleteDraft(workspaceId, chapter, offered);
    setOffered(null);
  };

  const save = async (finalize: boolean) => {
    const said = accountToasts();
    if (!edited.trim()) {
      said.error('正文不能为空');
      return;
    }
    const sent = edited;
    // Until the service holds the text, it stays on disk: a failed save loses nothing.
    flushDraft();
    setSaving(true);
    try {
      const answer = await saveManuscript(workspaceId, chapter, sent, finalize);
      void deleteDraft(workspaceId, chapter, sent);
      said.success(finalize ? `第 ${chapter} 章已人修定稿，回到对话让陪练做偏差回写` : '已保存');
      if (!alive.current) return;
      base.current = answer.markdown;
      setManuscript(answer);
      // Text typed while the save ran is newer than the answer: it stays, now as an edit of the saved text.
      setEdited((current) => {
        if (current === sent) return answer.markdown;
        if (!pending.current) void saveDraft(workspaceId, chapter, current, answer.markdown);
        return current;
      });
    } catch {
      said.error(finalize ? '定稿失败' : '保存失败');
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
              disabled={finalized || offered !== null}
              title={editTitle(finalized, offered !== null)}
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
      {offered !== null ? (
        <div className="manuscript-draft-offer" role="status">
          <span>{OFFER_TEXT}</span>
          <Button type="button" variant="outline" size="sm" disabled={finalized} onClick={restoreOffered}>
            恢复本机修改
          </Button>
          <Button type="button" variant="outline" size="sm" onClick={discardOffered}>
            丢弃本机修改
          </Button>
        </div>
      ) : null}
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
