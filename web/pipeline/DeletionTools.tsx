import { ConfirmDialog } from '../core/ConfirmDialog';
import { cn } from '../core/cn';
import { artifactDisplayName, isCharacterRel, PROTAGONIST_REL } from './artifactPaths';
import { KIND_LABELS, type DeletionTools } from './useDeletionTools';

// The artifacts panel's deletion controls: the two heading buttons, the batch bar and the two confirmations.

export function DeletionButtons({
  tools,
  fiveMode,
  hasFiles,
  shownRel,
  generating,
}: {
  tools: DeletionTools;
  fiveMode: boolean;
  hasFiles: boolean;
  shownRel: string | null;
  generating: boolean;
}) {
  if (tools.batchMode) return null;
  const { eligibility } = tools;
  let redoTitle;
  if (eligibility && !eligibility.eligible) redoTitle = eligibility.reason;
  else if (generating) redoTitle = '生成中不可删除，等本轮结束再操作';
  else if (shownRel !== null && isCharacterRel(shownRel)) redoTitle = '删除人物卡并移入回收站，随后通过对话重做（二次确认）';
  else redoTitle = '删除该定稿产物并回到对应段重做（二次确认）';
  return (
    <>
      {eligibility ? (
        <button
          type="button"
          className={cn('panel-redo-entry', !eligibility.eligible && 'disabled')}
          disabled={!eligibility.eligible || generating || tools.singleRunning}
          title={redoTitle}
          onClick={tools.openSingle}
        >
          删除重做
        </button>
      ) : null}
      {fiveMode && hasFiles ? (
        <button
          type="button"
          className="panel-batch-entry"
          disabled={generating}
          title={generating ? '生成中不可批量删除，等本轮结束再操作' : '勾选多个同类产物一次删除（仍逐个校验资格）'}
          onClick={tools.enterBatch}
        >
          批量删除
        </button>
      ) : null}
    </>
  );
}

export function BatchBar({ tools, generating }: { tools: DeletionTools; generating: boolean }) {
  const kind = tools.pickedKind ? `（${KIND_LABELS[tools.pickedKind]}）` : '';
  return (
    <div className="batch-bar" role="group" aria-label="批量删除">
      <span className="batch-bar-count">
        已选 {tools.picked.length} 项{kind}
      </span>
      <button
        type="button"
        className="panel-redo-entry"
        disabled={tools.picked.length === 0 || generating || tools.batchRunning}
        onClick={tools.openBatchConfirm}
      >
        删除所选
      </button>
      <button type="button" className="panel-trash-entry" disabled={tools.batchRunning} onClick={tools.leaveBatch}>
        退出多选
      </button>
    </div>
  );
}

const SINGLE_DESCRIPTION =
  '该定稿产物会被删除并移入回收站（可在「回收站」恢复），流水线回到对应段从头重做；该产物上的标注一并清除。下游产物不会被连带删除。';
const CARD_DESCRIPTION = '人物卡将移入回收站，卡片标注一并清除。写作进度和已有纲文保留，可从侧栏「重做人物卡」进入对话。';
const PROTAGONIST_NOTE = '主角卡补齐前，依赖主角卡的生成暂停。';
const BATCH_DESCRIPTION =
  '所选同类产物会逐个删除并移入回收站（可在「回收站」恢复）。每一项单独校验资格：直接下游仍在的项会被跳过并在结果里说明原因；下游产物不会被连带删除。';

function singleDescription(rel: string): string {
  if (!isCharacterRel(rel)) return SINGLE_DESCRIPTION;
  return rel === PROTAGONIST_REL ? CARD_DESCRIPTION + PROTAGONIST_NOTE : CARD_DESCRIPTION;
}

export function DeletionDialogs({ tools }: { tools: DeletionTools }) {
  const target = tools.single;
  return (
    <>
      <ConfirmDialog
        open={target !== null}
        title={target ? `删除重做「${artifactDisplayName(target.rel)}」？` : ''}
        description={target ? singleDescription(target.rel) : ''}
        confirmLabel="删除重做"
        loading={tools.singleRunning}
        onConfirm={() => void tools.confirmSingle()}
        onCancel={tools.cancelSingle}
      />
      <ConfirmDialog
        open={tools.batchConfirmOpen}
        title={`批量删除重做所选 ${tools.picked.length} 项？`}
        description={BATCH_DESCRIPTION}
        confirmLabel="删除所选"
        loading={tools.batchRunning}
        onConfirm={() => void tools.confirmBatch()}
        onCancel={tools.cancelBatch}
      />
    </>
  );
}
