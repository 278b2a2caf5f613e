import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { toast } from 'sonner';
import { fetchCurrentUser, login } from './api';
import { loginReady } from './authForm';
import { failureText } from './client';

export function LoginPage() {
  const navigate = useNavigate();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(true);
  // The state alone lags one render behind a quick second Enter.
  const busyRef = useRef(false);

  useEffect(() => {
    let left = false;
    void fetchCurrentUser().then((user) => {
      if (left) return;
      if (user) navigate('/', { replace: true });
      else setChecking(false);
    });
    return () => {
      left = true;
    };
  }, [navigate]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await login(username.trim(), password);
      navigate('/', { replace: true });
    } catch (error) {
      toast.error(failureText(error, '登录失败。'));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  if (checking) {
    return (
      <main className="auth-page">
        <div className="shell-loading">加载中…</div>
      </main>
    );
  }

  return (
    <main className="auth-page">
      <div className="auth-card">
        <h1 className="auth-title">枢砾</h1>
        <p className="auth-subtitle">登录到你的创作工作区</p>
        <form className="auth-form" onSubmit={submit}>
          <label className="auth-field">
            用户名
            <input
              className="auth-input"
              type="text"
              placeholder="用户名"
              autoComplete="username"
              autoFocus
              value={username}
              disabled={busy}
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          <label className="auth-field">
            密码
            <input
              className="auth-input"
              type="password"
              placeholder="密码"
              autoComplete="current-password"
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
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
