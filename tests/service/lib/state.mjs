// The stand-in's whole memory: accounts, sessions, invitation codes and each user's works.
import { randomBytes, scryptSync, timingSafeEqual } from 'node:crypto';
import { newAccount } from './billing.mjs';

export const SESSION_COOKIE = 'quelt_session';
export const SESSION_MAX_AGE_S = 30 * 24 * 3600;

export function createState(clock = () => new Date()) {
  return {
    clock,
    users: new Map(),
    sessions: new Map(),
    invitations: new Map(),
    runs: new Map(), // thread_id -> the generation run in progress
  };
}

export function newId(prefix) {
  return `${prefix}-${randomBytes(6).toString('hex')}`;
}

export function nowIso(state) {
  return state.clock().toISOString();
}

// Passwords are kept only as salted scrypt hashes, even in a test double.
function hashPassword(password, salt = randomBytes(16)) {
  return { salt, hash: scryptSync(password, salt, 32, { N: 1024 }) };
}

export function setPassword(user, password) {
  user.password = hashPassword(password);
}

export function passwordMatches(user, password) {
  const { hash } = hashPassword(password, user.password.salt);
  return timingSafeEqual(hash, user.password.hash);
}

export function addUser(state, { username, password, is_admin = false, has_api_key = true }) {
  const user = {
    username,
    is_admin,
    has_api_key,
    workspaces: [], // newest first
    threads: new Map(),
    conversations: new Map(), // thread_id -> [ConversationEntry]
    traces: new Map(), // thread_id -> [TraceDetail], newest first
    billing: newAccount(),
    styles: [], // the writing-style library, newest first
    skills: [], // the user's own writing skills
    skillMerge: { enabled: [], pending_stages: [], candidates: [] }, // enabled set and the merge of older works
  };
  setPassword(user, password);
  state.users.set(username, user);
  return user;
}

export function addInvitation(state, code, grant = 100, uses = 1) {
  state.invitations.set(code, { code, grant, uses });
}

export function createSession(state, username) {
  const token = randomBytes(32).toString('base64url');
  state.sessions.set(token, { username, expiresAt: state.clock().getTime() + SESSION_MAX_AGE_S * 1000 });
  return token;
}

export function sessionUser(state, token) {
  const session = token && state.sessions.get(token);
  if (!session) return null;
  if (session.expiresAt <= state.clock().getTime()) {
    state.sessions.delete(token);
    return null;
  }
  return state.users.get(session.username) ?? null;
}

export function dropSessions(state, username, keepToken) {
  for (const [token, session] of state.sessions) {
    if (session.username === username && token !== keepToken) state.sessions.delete(token);
  }
}

export function sessionCookie(token) {
  return `${SESSION_COOKIE}=${token}; Max-Age=${SESSION_MAX_AGE_S}; Path=/; HttpOnly; SameSite=Lax`;
}

export function expiredSessionCookie() {
  return `${SESSION_COOKIE}=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax`;
}
