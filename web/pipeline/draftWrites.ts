// Chapter edits typed but not yet kept in the per-user file (typing has not paused yet), one per open editor.
// They are written at once when the page closes, the writes handed to the host's close, and at the account's end,
// into the file of the account that typed them, before its name is cleared.
import { registerAccountState } from '../core/accountEvents';
import { writeAtPageClose } from '../core/pageClose';

type DraftWrite = () => Promise<void>;

const waiting = new Map<object, DraftWrite>();
registerAccountState('chapter edits waiting for a pause in typing', () => {
  void writeWaitingDrafts();
  waiting.clear();
});

/** Writes every edit still waiting now; answers once they are written. */
export function writeWaitingDrafts(): Promise<void> {
  return Promise.all([...waiting.values()].map((write) => write())).then(() => undefined);
}

/** An editor's edit waits for typing to pause; `write` keeps it now (and calls `draftWritten`). */
export function draftWaiting(editor: object, write: DraftWrite): void {
  waiting.set(editor, write);
  writeAtPageClose(writeWaitingDrafts);
}

export function draftWritten(editor: object): void {
  waiting.delete(editor);
}
