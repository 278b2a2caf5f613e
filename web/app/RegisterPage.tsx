import { useState } from 'react';
import { Link } from 'react-router';
import { registerAccount } from '../core/api';
import { AuthField } from '../core/AuthField';
import { registerValid } from './authForm';
import { useAuthSubmit } from './useAuthSubmit';

export function RegisterPage() {
  const [code, setCode] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const valid = registerValid({ code, username, password, confirm });
  const { busy, submit } = useAuthSubmit(
    '注册失败。',
    () => registerAccount(code.trim(), username.trim(), password),
    () => (password !== confirm ? '两次输入的密码不一致。' : ''),
  );

  return (
    <main className="auth-page">
      <div className="auth-card">
        <h1 className="auth-title">注册账号</h1>
        <p className="auth-subtitle">使用邀请码创建你的账号</p>
        <form className="auth-form" onSubmit={submit}>
          <AuthField
            label="邀请码"
            type="text"
            placeholder="输入管理员发给你的邀请码"
            autoFocus
            value={code}
            disabled={busy}
            onChange={setCode}
          />
          <AuthField
            label="用户名"
            type="text"
            placeholder="至少 2 个字符"
            autoComplete="username"
            value={username}
            disabled={busy}
            onChange={setUsername}
          />
          <AuthField
            label="密码"
            type="password"
            placeholder="至少 6 个字符"
            autoComplete="new-password"
            value={password}
            disabled={busy}
            onChange={setPassword}
          />
          <AuthField
            label="确认密码"
            type="password"
            placeholder="再次输入密码"
            autoComplete="new-password"
            value={confirm}
            disabled={busy}
            onChange={setConfirm}
          />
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
