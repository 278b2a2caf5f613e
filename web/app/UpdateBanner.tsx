import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../core/bridge';
import { parseChangelog } from './changelog';
import type { UpdateInfo } from '../core/types';
import { pageToasts } from '../core/toasts';

const CONFIRM_TEXT = '确认现在下载并安装更新？安装完成后应用将自动重启。';

/**
 * The bar across the top of the window that offers a newer version: it learns of one from the host's
 * "update_available" event and from its own check at mount, shows the release notes on request and installs
 * after the user confirms. It shows nothing until an update is offered and stays for the page's life.
 */
export function UpdateBanner() {
  const [offer, setOffer] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);
  const [notesOpen, setNotesOpen] = useState(false);
  const installingRef = useRef(false);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    const take = (info: UpdateInfo | null | undefined) => {
      if (!ended && info?.available) setOffer(info);
    };
    listen<UpdateInfo>('update_available', (event) => take(event.payload)).then(
      (stop) => {
        // Unmounted before the subscription was made: end it at once.
        if (ended) stop();
        else unlisten = stop;
      },
      () => {},
    );
    invoke<UpdateInfo>('check_update').then(take, () => {});
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  if (!offer) return null;
  const notes = parseChangelog(offer.body);

  const install = async () => {
    if (installingRef.current) return;
    if (!window.confirm(CONFIRM_TEXT)) return;
    installingRef.current = true;
    setInstalling(true);
    try {
      // On success the host hands over to the new version and this page ends with the process.
      await invoke('install_update');
    } catch {
      // The application's update is no account's.
      pageToasts.error('更新安装失败');
      installingRef.current = false;
      setInstalling(false);
    }
  };

  return (
    <div className="update-banner" role="status">
      <div className="update-banner-main">
        <span className="update-banner-text">
          ✨ 发现新版本 v{offer.version}
          <span className="update-banner-note">（当前 v{offer.current_version}）</span>
        </span>
        {notes.length > 0 && (
          <button type="button" className="update-banner-toggle" onClick={() => setNotesOpen((open) => !open)}>
            更新内容 {notesOpen ? '▴' : '▾'}
          </button>
        )}
      </div>
      <button type="button" className="update-banner-btn" disabled={installing} onClick={() => void install()}>
        {installing ? '下载安装中…' : '立即更新'}
      </button>
      {notesOpen && notes.length > 0 && (
        <ul className="update-banner-changelog">
          {notes.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
