import { create } from 'zustand';

export type FloatMode = 'closed' | 'mini' | 'expanded';

/** A window at most this wide keeps the rail mini. */
export const NARROW_LAYOUT_QUERY = '(max-width: 1543px)';

// The work rail's store: its form and the poll status.
export interface WorkRailState {
  /** The rail's form; "mini" at every start. */
  floatMode: FloatMode;
  /** Set after a failed content refresh; the page clears it before each workspace load. */
  pollError: boolean;
  setFloatMode: (mode: FloatMode) => void;
  /** The content refresh's report on the active book. */
  markPollOk: (ok: boolean) => void;
  /** Opens the rail in full to show what a run delivered, also in a narrow window. */
  revealDelivery: () => void;
}

export const useWorkRailStore = create<WorkRailState>()((set, get) => ({
  floatMode: 'mini',
  pollError: false,
  setFloatMode: (floatMode) => set({ floatMode }),
  markPollOk: (ok) => {
    if (get().pollError === !ok) return;
    set({ pollError: !ok });
  },
  revealDelivery: () => set({ floatMode: 'expanded' }),
}));
