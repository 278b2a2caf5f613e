import { useSyncExternalStore } from 'react';
import { registerAccountState } from '../core/accountEvents';

// The presses of question cards still under way, by card. A card is drawn anew when its thread is left and
// opened again: its press is held here, not in the card, so the card comes back locked until the press settles.
// The presses are the account's: at its end every card is free, and an old press's answer frees no newer one.
const held = new Map<string, symbol>();
// Outlives the account: the cards drawn.
const listeners = new Set<() => void>();

const changed = () => {
  for (const listener of listeners) listener();
};
registerAccountState('question card presses', () => {
  held.clear();
  changed();
});

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => void listeners.delete(listener);
};

/** Holds the card's press; null when a press of it is under way already. The answer releases it (once or more). */
export function holdCard(key: string): (() => void) | null {
  if (held.has(key)) return null;
  const press = Symbol(key);
  held.set(key, press);
  changed();
  return () => {
    if (held.get(key) === press && held.delete(key)) changed();
  };
}

/** A press of this card is under way, whichever drawing of the card took it. */
export function useCardHeld(key: string): boolean {
  return useSyncExternalStore(subscribe, () => held.has(key));
}

// What the writer put into a card whose press is out or went unsent: the card drawn anew starts from it, so an
// answer the engine dropped is pressed again as typed. A drawing takes it when it mounts.
const drafts = new Map<string, unknown>();
registerAccountState('question card saved texts', () => drafts.clear());

export function keepDraft(key: string, draft: unknown): void {
  drafts.set(key, draft);
}

export function cardDraft<T>(key: string): T | undefined {
  return drafts.get(key) as T | undefined;
}

export function forgetDraft(key: string): void {
  drafts.delete(key);
}
