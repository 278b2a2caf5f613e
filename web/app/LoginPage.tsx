import { useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { fetchCurrentUser, login } from '../core/api';
import { AuthField } from '../core/AuthField';
import { loginReady } from './authForm';
import { useAuthSubmit } from './useAuthSubmit';
import { isSigningOut } from '../core/useWorkspaceStore';

export function LoginPage() {
  const navigate = useNavigate();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  // Just signed out: the session is ending, and a check racing its request could still find it and go back.
  const [mustCheck] = useState(() => !isSigningOut());
  const [checking, setChecking] = useState(mustCheck);
  const { busy, submit } = useAuthSubmit('登录失败。', () => login(username.trim(), password));

  useEffect(() => {
    if (!mustCheck) return;
    let left = false;
    void fetchCurrentUser().then((user) => {
      if (left) return;
      if (user) navigate('/', { replace: true });
      else setChecking(false);
    });
    return () => {
      left = true;
    };
  }, [navigate, mustCheck]);

  if (checking) {
    return (
      <main className="auth-page">
        <div className="shell-loading" role="status">
          加载中…
        </div>
      </main>
    );
  }

  return (
    <main className="auth-page">
      <div className="auth-card">
        <h1 className="auth-title">枢砾</h1>
        <p className="auth-subtitle">登录到你的创作工作区</p>
        <form className="auth-form" onSubmit={submit}>
          <AuthField
            label="用户名"
            type="text"
            placeholder="用户名"
            autoComplete="username"
            autoFocus
            value={username}
            disabled={busy}
            onChange={setUsername}
          />
          <AuthField
            label="密码"
            type="password"
            placeholder="密码"
            autoComplete="current-password"
            value={password}
            disabled={busy}
            onChange={setPassword}
          />
          <button className="auth-button" type="submit" disabled={busy || !loginReady(username, password)}>
            {busy ? '登录中…' : '登录'}
          </button>
        </form>
        <p className="auth-foot">
          没有账号？
          <Link to="/register">凭邀请码注册</Link>
        </p>
      </div>
    </main>
  );
}
