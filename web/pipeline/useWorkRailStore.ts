import { create } from 'zustand';

// The work rail's store. For now it holds the poll status alone; the rail's forms come with the rail itself.
export interface WorkRailState {
  /** Set after a failed content refresh; the page clears it before each workspace load. */
  pollError: boolean;
}

export const useWorkRailStore = create<WorkRailState>()(() => ({ pollError: false }));
