// Named starting states. Each returns the credentials it made so tests and scripts/run can use them.
import { randomBytes } from 'node:crypto';
import { addInvitation, addUser } from './state.mjs';
import { addThread, addWorkspace } from './workspaces.mjs';
import { grant, openOperation, transition } from './billing.mjs';

const BUDGETS = { default: 5, theme: 2, outline: 8, volume: 8, chapter: 10, text: 20, character: 0 };

function writer(state, { username = 'writer', password = 'writer-pass', balance = 100 } = {}) {
  const user = addUser(state, { username, password });
  user.billing.default_budgets = { ...BUDGETS };
  grant(state, user, balance, 'invite_grant', '初始积分');
  return user;
}

function basicWork(state, user) {
  const ws = addWorkspace(state, user, '示例作品', { files: { '主题.md': '# 主题\n\n一个关于失忆编剧的故事。' } });
  addThread(state, user, ws, '第一次对话');
  return ws;
}

const credentials = (username, password, invitations) => ({ users: [{ username, password }], invitations });

export const seeds = {
  // One writer with one work and one thread, billing on with 100 credits, one unused invitation code.
  default(state) {
    basicWork(state, writer(state));
    addInvitation(state, 'INVITE-2024', 50);
    return credentials('writer', 'writer-pass', ['INVITE-2024']);
  },

  // One writer with two works, each with a thread of its own; the list shows "第二本书" first.
  'two-books'(state) {
    const user = writer(state);
    basicWork(state, user);
    const second = addWorkspace(state, user, '第二本书');
    addThread(state, user, second, '第二本书的对话');
    return credentials('writer', 'writer-pass', []);
  },

  // A signed-up writer with nothing yet.
  blank(state) {
    writer(state);
    addInvitation(state, 'INVITE-2024', 50);
    return credentials('writer', 'writer-pass', ['INVITE-2024']);
  },

  // Nobody registered; two codes, one of which grants nothing.
  'no-users'(state) {
    addInvitation(state, 'INVITE-2024', 50);
    addInvitation(state, 'INVITE-ZERO', 0);
    return { users: [], invitations: ['INVITE-2024', 'INVITE-ZERO'] };
  },

  'billing-off'(state) {
    const user = writer(state);
    user.billing.enabled = false;
    basicWork(state, user);
    return credentials('writer', 'writer-pass', []);
  },

  'no-api-key'(state) {
    const user = writer(state);
    user.has_api_key = false;
    basicWork(state, user);
    return credentials('writer', 'writer-pass', []);
  },

  // Ids that change a path unless they are encoded as one segment.
  'odd-ids'(state) {
    const user = writer(state);
    const ws = addWorkspace(state, user, '奇怪的编号', { id: 'ws/../a b?c#d%e 作品' });
    addThread(state, user, ws, '特别的会话', { id: 'th/1?x=../y' });
    const op = openOperation(state, user, { budget: 3, request_id: 'msg-odd', thread_id: 'th/1?x=../y' });
    op.operation_id = 'op/1 ?#%';
    transition(state, user, op, 'completed', { consumed: 1.25 });
    return credentials('writer', 'writer-pass', []);
  },

  // For people trying the app: fresh credentials each start, a work with a theme, and a ledger to look at.
  demo(state) {
    const password = randomBytes(6).toString('base64url');
    const code = `DEMO-${randomBytes(3).toString('hex').toUpperCase()}`;
    const user = writer(state, { username: 'demo', password, balance: 200 });
    grant(state, user, 0, 'migration_adjust', '旧负余额归零', true);
    basicWork(state, user);
    const thread = [...user.threads.values()][0];
    const done = openOperation(state, user, { budget: 8, request_id: 'msg-demo-1', thread_id: thread.thread_id });
    done.calls = [
      { model: 'writer-large', input_tokens: 1200, cached_tokens: 300, output_tokens: 800, usage_known: true, billable: true },
      { model: 'writer-large', input_tokens: null, cached_tokens: null, output_tokens: null, usage_known: false, billable: true },
    ];
    done.missing_usage = 1;
    done.result = { markdown: '# 主题\n\n一个关于失忆编剧的故事。' };
    transition(state, user, done, 'completed', { consumed: 2.4 });
    const pending = openOperation(state, user, { budget: 5, request_id: 'msg-demo-2', thread_id: thread.thread_id });
    transition(state, user, pending, 'processing', { consumed: 1.1, then: 'completed' });
    addWorkspace(state, user, '第二本书');
    addInvitation(state, code, 50);
    return credentials('demo', password, [code]);
  },
};

export function applySeed(state, name) {
  const seed = seeds[name];
  if (!seed) return null;
  return seed(state);
}
