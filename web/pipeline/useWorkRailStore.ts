import { create } from 'zustand';

export type FloatMode = 'closed' | 'mini' | 'expanded';

// The work rail's store: its form and the poll status. The rail itself comes with the pipeline's rail work.
export interface WorkRailState {
  /** The rail's form; "mini" at every start. */
  floatMode: FloatMode;
  /** Set after a failed content refresh; the page clears it before each workspace load. */
  pollError: boolean;
  setFloatMode: (mode: FloatMode) => void;
  /** Opens the rail in full to show what a run delivered, also in a narrow window. */
  revealDelivery: () => void;
}

export const useWorkRailStore = create<WorkRailState>()((set) => ({
  floatMode: 'mini',
  pollError: false,
  setFloatMode: (floatMode) => set({ floatMode }),
  revealDelivery: () => set({ floatMode: 'expanded' }),
}));
