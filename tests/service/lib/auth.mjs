// Registration with invitation codes, sign-in, sign-out, password change and "who am I".
import { HttpError, Reply, requireText } from './http.mjs';
import {
  SESSION_COOKIE,
  addUser,
  createSession,
  dropSessions,
  expiredSessionCookie,
  passwordMatches,
  sessionCookie,
  setPassword,
} from './state.mjs';
import { grant } from './billing.mjs';

// Lengths as the pages count them: UTF-16 units for names, code points for new passwords.
const MIN_USERNAME = 2;
const MIN_PASSWORD = 6;
const MAX_PASSWORD = 128;

export const userInfo = (user) => ({ username: user.username, is_admin: user.is_admin, has_api_key: user.has_api_key });

function signIn(state, user) {
  return new Reply(userInfo(user), { cookies: [sessionCookie(createSession(state, user.username))] });
}

function checkNewPassword(password) {
  const length = [...password].length;
  if (length < MIN_PASSWORD || length > MAX_PASSWORD) throw new HttpError(422, '新密码须为 6–128 个字符。');
}

export function register(router) {
  router.add(
    'POST',
    '/api/auth/register',
    ({ state, body }) => {
      const code = requireText(body, 'code').trim();
      const username = requireText(body, 'username').trim();
      const password = requireText(body, 'password');
      const invitation = state.invitations.get(code);
      if (!invitation || invitation.uses <= 0) throw new HttpError(400, '邀请码无效或已被使用');
      if (username.length < MIN_USERNAME) throw new HttpError(422, '用户名至少 2 个字符');
      if (password.length < MIN_PASSWORD || [...password].length > MAX_PASSWORD) throw new HttpError(422, '密码须为 6–128 个字符');
      if (state.users.has(username)) throw new HttpError(409, '用户名已被占用');
      invitation.uses -= 1;
      const user = addUser(state, { username, password });
      if (invitation.grant > 0) grant(state, user, invitation.grant, 'invite_grant', `邀请码 ${code}`);
      return signIn(state, user);
    },
    { public: true },
  );

  router.add(
    'POST',
    '/api/auth/login',
    ({ state, body }) => {
      const username = requireText(body, 'username').trim();
      const password = requireText(body, 'password');
      const user = state.users.get(username);
      if (!user || !passwordMatches(user, password)) throw new HttpError(401, '用户名或密码错误');
      return signIn(state, user);
    },
    { public: true },
  );

  // Signing out always expires the cookie, also for a session that is already gone.
  router.add(
    'POST',
    '/api/auth/logout',
    ({ state, cookies }) => {
      state.sessions.delete(cookies[SESSION_COOKIE]);
      return new Reply({ ok: true }, { cookies: [expiredSessionCookie()] });
    },
    { public: true },
  );

  router.add('GET', '/api/auth/me', ({ user }) => userInfo(user));

  // The device that changes the password stays signed in; every other session ends.
  router.add('POST', '/api/auth/change-password', ({ state, user, body, cookies }) => {
    const current = requireText(body, 'current_password');
    const next = requireText(body, 'new_password');
    if (!passwordMatches(user, current)) throw new HttpError(400, '当前密码错误');
    checkNewPassword(next);
    if (next === current) throw new HttpError(422, '新密码不能与当前密码相同。');
    setPassword(user, next);
    dropSessions(state, user.username, cookies[SESSION_COOKIE]);
    return { ok: true };
  });
}
