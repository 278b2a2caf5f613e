// How a run's reply ends: the texts, the refusal and frozen-account rules, and the stop, detached, disconnect
// and failure endings.
import { appendNote, clearLiveTrace, closeAll, endingContent, queuedMark, thoughtsAndRows, type GenerationContext } from './eventHandler';
import { ASSISTANT_MISSING } from './messageUpdates';
import type { ChatMessage } from './messages';
import { failureMessage, notifyError, notifyInfo } from './notify';
import { pipelineHooks } from './pipelineHooks';
import { HEARTBEAT_TIMEOUT_MS } from './runRegistry';

export const TEXTS = {
  budgetFailure: '请先确认本次预算',
  noWorkspace: '请先选择或创建一个工作目录。',
  renameFailure: '无法更新会话名称。',
  detached: '连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。',
  disconnect: '⚠️ 连接中断（未收到完成信号），已生成的内容已保存，可以重试。',
  refusalReply: '操作未获接受，请检查积分与预算后再发送。',
  refusalToast: '请检查积分与预算',
  frozenToast: '积分余额不足，账户已冻结。请联系管理员补充积分。',
  frozenNote: '⚠️ 积分余额不足，无法开始创作。请联系管理员补充积分。',
  stop: '已手动停止。',
  heartbeat: `连接已断开（超过 ${Math.round(HEARTBEAT_TIMEOUT_MS / 1000)} 秒未收到数据），请重试。`,
  otherToast: 'Unexpected request failure.',
  otherNote: '请求失败了。检查后端是否启动后，可以在同一个会话里重试。',
  deleted: '对话已删除，本次生成已停止。',
  /** An answer whose question a send made meanwhile answered: it is not sent as a prompt of its own. */
  answeredMeanwhile: (answer: string) => `问题已由刚发出的消息回答，「${answer}」未发出。`,
  /** A press that went nowhere because the writer left its thread; `label` names what was pressed. */
  left: (label: string) => `已离开原对话，「${label}」未发出，请回到原对话再按一次。`,
} as const;

export const HEARTBEAT_TIMEOUT = 'HEARTBEAT_TIMEOUT';

export const completionSentence = (sessionName: string, workspacePath: string) =>
  `已生成《${sessionName}》的故事材料，工作目录是 ${workspacePath}`;

export const BILLING_REFUSAL_PATTERN =
  /HTTP 4\d{2}|402|403|426|insufficient_credits|billing_upgrade_required|budget_required|model_unpriced|billing_invalid|预算|积分不足/;

// The transport's own texts name a cause of the connection (an address, a port such as 4030), not the service's
// answer: they are never read as a refusal or a frozen account.
const TRANSPORT_TEXT = /^(连接失败: |流式请求连接失败: |流读取错误: )/;

/** With billing on: the service refused the request (an HTTP 4xx answer, or a billing refusal named anywhere). */
export function isRefusal(text: string): boolean {
  return !TRANSPORT_TEXT.test(text) && BILLING_REFUSAL_PATTERN.test(text);
}

/** The account is frozen: the text names the credits, a 403 or the freeze. */
export function isFrozen(text: string): boolean {
  return !TRANSPORT_TEXT.test(text) && /积分|403|冻结/.test(text);
}

export class SilentEnd extends Error {}
/** A stop reached the run before its stream opened: nothing is sent. */
export class StoppedBeforeOpen extends Error {}

export function abortError(): Error {
  const error = new Error(TEXTS.stop);
  error.name = 'AbortError';
  return error;
}

export function replyDetached(ctx: GenerationContext): boolean {
  try {
    return ctx.reply()?.billingDetached === true;
  } catch {
    return false;
  }
}

export function stopEnding(ctx: GenerationContext): void {
  clearLiveTrace(ctx);
  closeAll(ctx, 'interrupted', 'interrupted');
  // A confirmed billing stop has settled the reply's status and text already.
  if (ctx.reply()?.status === 'stopped') ctx.updateReply((m) => ({ ...m, ...thoughtsAndRows(ctx) }));
  else ctx.updateReply((m) => ({ ...m, status: 'stopped', ...thoughtsAndRows(ctx), content: appendNote(m.content, TEXTS.stop), contentFormat: 'markdown' }));
}

/**
 * The run's thread (or its book) was deleted: nothing is left to write into, the writer is told why it ended. A
 * run of an account that ended ends silently.
 */
export function deletedEnding(ctx: GenerationContext, accountEnded = false): void {
  clearLiveTrace(ctx);
  if (!accountEnded) notifyInfo(TEXTS.deleted, ctx.turn);
}

/** A reply gone from its thread's list gets the toast and the polling alone. */
export function detachedEnding(ctx: GenerationContext): void {
  closeAll(ctx, 'interrupted', 'interrupted');
  if (ctx.reply()) {
    ctx.updateReply((m) => {
      const next: ChatMessage = { ...m, billingDetached: true, queuedInterrupted: false, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, TEXTS.detached), contentFormat: 'markdown' };
      delete next.status;
      return next;
    });
  }
  notifyInfo(TEXTS.detached, ctx.turn);
  pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
}

/** A stream that closed without its final: the service may go on (billing on, once it accepted), else failed. */
export function disconnectEnding(ctx: GenerationContext, reply: ChatMessage | undefined): void {
  clearLiveTrace(ctx);
  if (ctx.billingOn && ctx.accepted()) {
    detachedEnding(ctx);
    return;
  }
  closeAll(ctx, 'interrupted', 'interrupted');
  notifyError(TEXTS.disconnect, ctx.turn);
  pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
  if (!reply) return;
  const mark = queuedMark(ctx, reply);
  ctx.updateReply((m) => ({
    ...m,
    status: 'failed',
    billingDetached: false,
    ...mark,
    ...thoughtsAndRows(ctx),
    content: endingContent(ctx, m, TEXTS.disconnect),
    contentFormat: 'markdown',
  }));
}

/**
 * A reply gone from its thread's list (the list was replaced or deleted) takes no writes: its ending still shows
 * its toast, and the run fails towards its caller.
 */
export function failureEnding(ctx: GenerationContext, error: unknown): void {
  const message = failureMessage(error);
  const reply = ctx.reply();
  const replyGone = () => {
    if (!reply) throw error instanceof Error ? error : new Error(ASSISTANT_MISSING);
  };
  const answerFails = () => {
    replyGone();
    if (ctx.answerMode) throw error instanceof Error ? error : new Error(message || TEXTS.otherToast);
  };
  const refused = isRefusal(message);
  // Detached needs a stream the service accepted and then lost.
  if (ctx.billingOn && ctx.accepted() && !refused && reply?.status !== 'stopped') {
    detachedEnding(ctx);
    replyGone();
    return;
  }
  if (ctx.billingOn && refused) {
    closeAll(ctx, 'interrupted', 'interrupted');
    if (reply) ctx.updateReply((m) => ({ ...m, status: 'failed', ...thoughtsAndRows(ctx), content: message || TEXTS.refusalReply, contentFormat: 'text' }));
    notifyError(message || TEXTS.refusalToast, ctx.turn);
    replyGone();
    return;
  }
  if (isFrozen(message)) {
    clearLiveTrace(ctx);
    closeAll(ctx, 'interrupted', 'interrupted');
    if (reply) ctx.updateReply((m) => ({ ...m, status: 'failed', ...thoughtsAndRows(ctx), content: appendNote(m.content, TEXTS.frozenNote), contentFormat: 'markdown' }));
    notifyError(TEXTS.frozenToast, ctx.turn);
    answerFails();
    return;
  }
  if (message === HEARTBEAT_TIMEOUT) {
    clearLiveTrace(ctx);
    closeAll(ctx, 'interrupted', 'interrupted');
    if (reply) {
      const mark = queuedMark(ctx, reply);
      ctx.updateReply((m) => ({ ...m, status: 'failed', ...mark, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, `⚠️ ${TEXTS.heartbeat}`), contentFormat: 'markdown' }));
    }
    notifyError(TEXTS.heartbeat, ctx.turn);
    pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
    answerFails();
    return;
  }
  closeAll(ctx, 'interrupted', 'interrupted');
  if (reply) {
    const mark = queuedMark(ctx, reply);
    ctx.updateReply((m) => ({ ...m, status: 'failed', ...mark, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, message || TEXTS.otherNote), contentFormat: 'markdown' }));
  }
  notifyError(message || TEXTS.otherToast, ctx.turn);
  answerFails();
}
