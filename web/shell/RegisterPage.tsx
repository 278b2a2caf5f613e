import { useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { toast } from 'sonner';
import { registerAccount } from './api';
import { registerValid } from './authForm';
import { failureText } from './client';

export function RegisterPage() {
  const navigate = useNavigate();
  const [code, setCode] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const valid = registerValid({ code, username, password, confirm });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busyRef.current) return;
    if (password !== confirm) {
      toast.error('两次输入的密码不一致。');
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await registerAccount(code.trim(), username.trim(), password);
      navigate('/', { replace: true });
    } catch (error) {
      toast.error(failureText(error, '注册失败。'));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <main className="auth-page">
      <div className="auth-card">
        <h1 className="auth-title">注册账号</h1>
        <p className="auth-subtitle">使用邀请码创建你的账号</p>
        <form className="auth-form" onSubmit={submit}>
          <label className="auth-field">
            邀请码
            <input
              className="auth-input"
              type="text"
              placeholder="输入管理员发给你的邀请码"
              autoFocus
              value={code}
              disabled={busy}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
          <label className="auth-field">
            用户名
            <input
              className="auth-input"
              type="text"
              placeholder="至少 2 个字符"
              autoComplete="username"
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
              placeholder="至少 6 个字符"
              autoComplete="new-password"
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <label className="auth-field">
            确认密码
            <input
              className="auth-input"
              type="password"
              placeholder="再次输入密码"
              autoComplete="new-password"
              value={confirm}
              disabled={busy}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </label>
          <button className="auth-button" type="submit" disabled={busy || !valid}>
            {busy ? '注册中…' : '注册并登录'}
          </button>
        </form>
        <p className="auth-foot">
          已有账号？
          <Link to="/login">直接登录</Link>
        </p>
        <p className="auth-hint">忘记密码请联系管理员重置。模型由平台提供，注册后可在设置页查看积分。</p>
      </div>
    </main>
  );
}
