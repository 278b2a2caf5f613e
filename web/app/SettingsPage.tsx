import { useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { BillingSection } from '../account/BillingSection';
import { useBillingStore } from '../account/useBillingStore';
import { fetchCurrentUser } from '../core/api';
import { invoke } from '../core/bridge';
import { FontSizeControl } from './FontSizeControl';
import type { UpdateInfo } from '../core/types';
import { pageToasts } from '../core/toasts';

// The same address the host falls back to when settings.json holds none.
export const DEFAULT_SERVER_URL = 'https://api.quelt.app';

/** The toast that answers one update check. */
export function updateCheckToast(info: UpdateInfo): { kind: 'success' | 'error'; text: string } {
  if (info.status === 'update_available') {
    return { kind: 'success', text: `发现新版本 v${info.version ?? ''}，请看顶部提示更新` };
  }
  if (info.status === 'check_failed') return { kind: 'error', text: info.body || '检查更新失败' };
  return { kind: 'success', text: `已是最新版本（v${info.current_version}）` };
}

export function SettingsPage() {
  const navigate = useNavigate();
  const [loading, setLoading] = useState(true);
  const [serverUrl, setServerUrl] = useState('');
  const [checking, setChecking] = useState(false);
  const checkingRef = useRef(false);

  useEffect(() => {
    let left = false;
    void (async () => {
      const user = await fetchCurrentUser();
      if (left) return;
      if (!user) {
        navigate('/login', { replace: true });
        return;
      }
      // Before the section is drawn, so its own load runs for this account.
      useBillingStore.getState().setOwner(user.username);
      let address: string;
      try {
        address = await invoke<string>('get_server_url');
      } catch {
        address = DEFAULT_SERVER_URL;
      }
      if (left) return;
      setServerUrl(address);
      setLoading(false);
    })();
    return () => {
      left = true;
    };
  }, [navigate]);

  // The application's update is no account's: its answers are said whoever is signed in by then.
  const checkUpdate = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    try {
      const outcome = updateCheckToast(await invoke<UpdateInfo>('check_update'));
      if (outcome.kind === 'success') pageToasts.success(outcome.text);
      else pageToasts.error(outcome.text);
    } catch (error) {
      // A rejected host command is a plain text and is not shown; an error object shows its own message.
      pageToasts.error(error instanceof Error && error.message ? error.message : '检查更新失败');
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };

  if (loading) {
    return (
      <main className="settings-page">
        <p className="settings-loading" role="status">
          加载中…
        </p>
      </main>
    );
  }

  return (
    <main className="settings-page">
      <div className="settings-container">
        <header className="settings-header">
          <h1 className="settings-title">设置</h1>
          <Link to="/" className="settings-back">
            返回工作区
          </Link>
        </header>
        <BillingSection />
        <section className="settings-card">
          <div className="settings-card-head">
            <div className="settings-card-title">
              <h2>通用</h2>
            </div>
          </div>
          <div className="settings-rows">
            <div className="settings-row">
              <div className="settings-row-info">
                <strong>服务器地址</strong>
                <p>应用连接的云端服务，由系统统一分配，不可修改。</p>
              </div>
              <code className="settings-server-url" title={serverUrl}>
                {serverUrl || '加载中…'}
              </code>
            </div>
            <div className="settings-row">
              <div className="settings-row-info">
                <strong>应用更新</strong>
                <p>启动时自动检查；有新版本时顶部会出现提示条，点「立即更新」即可安装。</p>
              </div>
              <button type="button" className="settings-btn" disabled={checking} onClick={() => void checkUpdate()}>
                {checking ? '检查中…' : '检查更新'}
              </button>
            </div>
            <div className="settings-row">
              <div className="settings-row-info">
                <strong>界面字号</strong>
                <p>调整整个界面的文字大小，立即生效；图标与间距保持不变，重启后记住选择。</p>
              </div>
              <FontSizeControl />
            </div>
          </div>
        </section>
      </div>
    </main>
  );
}
