import { useEffect, useRef, useState } from 'react';
import { fetchTrash, restoreTrashItem } from '../core/api';
import { failureText } from '../core/client';
import { RenderBoundary } from '../core/RenderBoundary';
import type { TrashItem } from '../core/types';
import { refreshContent } from './contentRefresh';
import { normalizeStageName } from './stages';
import './artifacts.css';
import { accountToasts } from '../core/toasts';
import { recordsOf } from '../core/records';

export interface TrashDialogProps {
  open: boolean;
  workspaceId: string;
  onClose: () => void;
}

/** The book's trash: what delete-and-redo moved there, each item restorable to its former path. */
export function TrashDialog({ open, workspaceId, onClose }: TrashDialogProps) {
  // Each opening, and each book while open, reads the list anew; an answer for one that ended is dropped.
  return open ? <OpenTrashDialog key={workspaceId} workspaceId={workspaceId} onClose={onClose} /> : null;
}

function OpenTrashDialog({ workspaceId, onClose }: Omit<TrashDialogProps, 'open'>) {
  const [items, setItems] = useState<TrashItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [restoring, setRestoring] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    let live = true;
    fetchTrash(workspaceId).then(
      (answer) => {
        if (!live) return;
        // An entry that is no record is nothing to restore.
        setItems(recordsOf<TrashItem>(answer?.items));
        setLoading(false);
      },
      (failure) => {
        if (!live) return;
        setError(failureText(failure, '') ? `读取回收站失败：${failureText(failure, '')}` : '读取回收站失败');
        setLoading(false);
      },
    );
    return () => {
      live = false;
      alive.current = false;
    };
  }, [workspaceId]);

  const restore = async (item: TrashItem) => {
    setRestoring(item.trash_rel);
    const said = accountToasts();
    try {
      const answer = await restoreTrashItem(workspaceId, item.trash_rel);
      // The service did restore: the item's former path stands in for one the answer does not name.
      const restored = typeof answer?.restored === 'string' && answer.restored ? answer.restored : item.original_rel;
      said.success(`已恢复「${restored}」`);
      if (alive.current) setItems((list) => list.filter((i) => i.trash_rel !== item.trash_rel));
      // Forced: a refresh already running may have read the outline before the restore.
      await refreshContent(workspaceId, true);
    } catch (failure) {
      said.error(failureText(failure, '恢复失败，请重试'));
    } finally {
      if (alive.current) setRestoring(null);
    }
  };

  const busy = restoring !== null;
  let body;
  if (loading) body = <p className="trash-empty">读取中…</p>;
  else if (error !== null) body = <p className="trash-empty trash-error">{error}</p>;
  else if (items.length === 0) body = <p className="trash-empty">回收站是空的</p>;
  else {
    body = (
      <RenderBoundary fallback="回收站无法显示。" resetKey={items}>
        <ul className="trash-list">
          {items.map((item) => (
            <li key={item.trash_rel} className="trash-item">
              <div className="trash-item-meta">
                <span className="trash-item-rel" title={item.original_rel}>
                  {item.original_rel}
                </span>
                <span className="trash-item-sub">
                  {normalizeStageName(item.kind_label)} · {item.deleted_at} 删除
                </span>
              </div>
              <button type="button" className="trash-restore-btn" disabled={busy} onClick={() => void restore(item)}>
                {restoring === item.trash_rel ? '恢复中' : '恢复'}
              </button>
            </li>
          ))}
        </ul>
      </RenderBoundary>
    );
  }

  return (
    <div className="modal-overlay" role="presentation">
      <section className="modal-content trash-modal" role="dialog" aria-modal="true" aria-labelledby="trash-dialog-title">
        <h2 className="modal-title" id="trash-dialog-title">
          回收站
        </h2>
        <p className="modal-description">
          删除重做的产物都在这里，点「恢复」放回原位。原位已有新文件时需先删除新文件才能恢复；恢复不会改动当前创作阶段。
        </p>
        {body}
        <div className="modal-actions">
          <button type="button" className="modal-button modal-cancel" disabled={busy} onClick={onClose}>
            关闭
          </button>
        </div>
      </section>
    </div>
  );
}
