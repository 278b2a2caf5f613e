import { Link } from 'react-router';

// Registration arrives with the account pages; the route already exists so the guard can leave it alone.
export function BareRegisterPage() {
  return (
    <main className="auth-page">
      <div className="auth-card">
        <h1 className="auth-title">注册账号</h1>
        <p className="auth-subtitle">使用邀请码创建你的账号</p>
        <p className="auth-foot">
          已有账号？<Link to="/login">去登录</Link>
        </p>
      </div>
    </main>
  );
}
