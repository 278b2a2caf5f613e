import { useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { fetchCurrentUser } from './api';
import { applyTheme, readStoredTheme, type Theme } from './theme';
import { applyUiFontSize, readUiFontSize } from './uiFontSize';
import type { UserInfo } from './types';

// The main page's frame until the workspace pages land: it applies the stored look, checks the sign-in and
// shows who is signed in.
export function BareMainPage() {
  const navigate = useNavigate();
  const [user, setUser] = useState<UserInfo | null>(null);
  const [theme, setTheme] = useState<Theme>(readStoredTheme);

  useEffect(() => {
    applyUiFontSize(readUiFontSize());
  }, []);

  useEffect(() => {
    applyTheme(theme);
  }, [theme]);

  useEffect(() => {
    let live = true;
    fetchCurrentUser().then((current) => {
      if (!live) return;
      if (current) setUser(current);
      else navigate('/login', { replace: true });
    });
    return () => {
      live = false;
    };
  }, [navigate]);

  if (!user) return null;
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
            {user.username}
          </div>
          <button
            type="button"
            className="settings-btn"
            onClick={() => setTheme((current) => (current === 'dark' ? 'light' : 'dark'))}
          >
            {theme === 'dark' ? '浅色' : '深色'}
          </button>
          <Link to="/settings" className="settings-back">
            设置
          </Link>
        </aside>
        <main className="dashboard-main" />
      </div>
    </div>
  );
}
