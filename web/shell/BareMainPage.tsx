import { useEffect } from 'react';
import { Link, useNavigate } from 'react-router';
import { BillingChip } from '../account/BillingChip';
import { useBillingStore } from '../account/useBillingStore';
import { cn } from './cn';
import { applyTheme } from './theme';
import { applyUiFontSize, readUiFontSize } from './uiFontSize';
import { useWorkspaceStore } from './useWorkspaceStore';

// The main page's frame until the workspace pages land: it applies the stored look, checks the sign-in, loads
// the account's workspaces through the workspace store and offers signing out.
export function BareMainPage() {
  const navigate = useNavigate();
  const authUser = useWorkspaceStore((s) => s.authUser);
  const theme = useWorkspaceStore((s) => s.theme);
  const themeReady = useWorkspaceStore((s) => s.themeReady);
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const activeWorkspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const threads = useWorkspaceStore((s) => s.threads);
  const activeThreadId = useWorkspaceStore((s) => s.activeThreadId);
  const username = authUser?.username ?? '';

  useEffect(() => {
    applyUiFontSize(readUiFontSize());
    useWorkspaceStore.getState().initTheme();
  }, []);

  useEffect(() => {
    if (themeReady) applyTheme(theme);
  }, [theme, themeReady]);

  useEffect(() => {
    let live = true;
    void (async () => {
      const store = useWorkspaceStore.getState();
      if (!(await store.checkAuth())) {
        if (live) navigate('/login', { replace: true });
        return;
      }
      if (live) await store.bootstrap();
    })();
    return () => {
      live = false;
    };
  }, [navigate]);

  // The credits follow the signed-in account, and come back with the connection.
  useEffect(() => {
    if (!username) return;
    const billing = useBillingStore.getState();
    billing.setOwner(username);
    void billing.refresh();
    const refresh = () => void useBillingStore.getState().refresh();
    window.addEventListener('online', refresh);
    return () => window.removeEventListener('online', refresh);
  }, [username]);

  const selectWorkspace = (workspaceId: string) => {
    const store = useWorkspaceStore.getState();
    store.setActiveWorkspaceId(workspaceId);
    void store.switchWorkspace(workspaceId);
  };

  if (!authUser) return null;
  return (
    <div className="dashboard-shell">
      <header className="dashboard-topbar">
        <div className="brand">
          <span>
            <strong>枢砾</strong>
            <small>AI writing workspace</small>
          </span>
        </div>
      </header>
      <div className="dashboard-body">
        <aside className="dashboard-sidebar panel-surface flex flex-col items-start gap-3 p-4">
          <div className="sidebar-account font-semibold" data-testid="signed-in-user">
            {username}
          </div>
          <nav aria-label="作品" data-testid="workspace-list">
            {workspaces.map((w) => (
              <button
                key={w.workspace_id}
                type="button"
                className={cn('settings-btn', w.workspace_id === activeWorkspaceId && 'active')}
                aria-current={w.workspace_id === activeWorkspaceId ? 'true' : undefined}
                onClick={() => selectWorkspace(w.workspace_id)}
              >
                {w.title}
              </button>
            ))}
          </nav>
          <ul aria-label="对话" data-testid="thread-list">
            {threads.map((t) => (
              <li key={t.thread_id} aria-current={t.thread_id === activeThreadId ? 'true' : undefined}>
                <button type="button" onClick={() => useWorkspaceStore.getState().setActiveThreadId(t.thread_id)}>
                  {t.session_name}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" className="settings-btn" onClick={() => useWorkspaceStore.getState().toggleTheme()}>
            {theme === 'dark' ? '浅色' : '深色'}
          </button>
          <Link to="/settings" className="settings-back">
            设置
          </Link>
          <button
            type="button"
            className="settings-btn"
            onClick={() => void useWorkspaceStore.getState().handleLogout(navigate)}
          >
            退出登录
          </button>
          <BillingChip />
        </aside>
        <main className="dashboard-main" />
      </div>
    </div>
  );
}
