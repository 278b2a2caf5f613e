import { create } from 'zustand';
import { listenToAccount, registerAccountState } from '../core/accountEvents';
import { fetchBilling } from '../core/api';
import {
  defaultBudgetFor,
  isValidAccount,
  normalizeAccount,
  validateBudget,
  type BillingAccount,
  type BillingOperation,
} from './billing';

export const ACCOUNT_UNAVAILABLE = '无法获取积分账户，请重试';
export const ACCOUNT_SWITCHED = '账号已切换，请重新确认预算';
export const BUDGET_NOT_CONFIRMED = '积分计费已启用，请先确认本次预算后再发送';
const OPERATIONS_KEPT = 50;

export interface BillingState {
  owner: string;
  account: BillingAccount | null;
  loading: boolean;
  error: string;
  phase: string;
  budget: string;
  budgetEdited: boolean;
  reset: () => void;
  setOwner: (username: string) => void;
  refresh: () => Promise<BillingAccount | null>;
  selectPhase: (phase: string) => void;
  setBudget: (text: string) => void;
  submissionBudget: (phase: string) => Promise<number | null>;
  receiveOperation: (operation: BillingOperation) => void;
}

const initialFields = {
  owner: '',
  account: null,
  loading: false,
  error: '',
  phase: 'default',
  budget: '',
  budgetEdited: false,
} satisfies Partial<BillingState>;

// Outside the state on purpose: they order the asynchronous work and must not cause renders. Every answer
// requested before the last reset belongs to an older generation and is dropped.
let generation = 0;
let running: { generation: number; result: Promise<BillingAccount | null> } | null = null;
// The credits are the account's: at its end they go, with the answers still out for them.
registerAccountState('billing: generation, running read, credits', () => {
  generation += 1;
  running = null;
  useBillingStore.setState({ ...initialFields });
});

function failureMessage(failure: unknown): string {
  // A host rejection is a plain text, not an error object: it is told in the store's own words.
  return failure instanceof Error && failure.message ? failure.message : ACCOUNT_UNAVAILABLE;
}

export const useBillingStore = create<BillingState>()((set, get) => ({
  ...initialFields,

  reset: () => {
    generation += 1;
    running = null;
    set({ ...initialFields });
  },

  setOwner: (username) => {
    if (username === get().owner) return;
    get().reset();
    set({ owner: username });
  },

  refresh: () => {
    if (running && running.generation === generation) return running.result;
    const started = generation;
    let settle!: (account: BillingAccount | null) => void;
    const result = new Promise<BillingAccount | null>((resolve) => {
      settle = resolve;
    });
    const self = { generation: started, result };
    running = self;
    set({ loading: true });
    void (async () => {
      let outcome: BillingAccount | null = null;
      try {
        const answer: unknown = await fetchBilling();
        if (generation === started) {
          if (!isValidAccount(answer)) throw new Error(ACCOUNT_UNAVAILABLE);
          const account = normalizeAccount(answer);
          set((s) => ({
            account,
            error: '',
            loading: false,
            budget: s.budgetEdited ? s.budget : defaultBudgetFor(account, s.phase),
          }));
          outcome = account;
        }
      } catch (failure) {
        if (generation === started) set({ error: failureMessage(failure), loading: false });
      } finally {
        if (running === self) running = null;
        settle(outcome);
      }
    })();
    return result;
  },

  selectPhase: (phase) => {
    const state = get();
    if (phase === state.phase) return;
    set({ phase, budget: defaultBudgetFor(state.account, phase), budgetEdited: false });
  },

  setBudget: (text) => set({ budget: text, budgetEdited: true }),

  submissionBudget: async (phase) => {
    get().selectPhase(phase);
    // The budget sent is the one the user saw when pressing send, not a default the refresh may bring.
    const { budget, account } = get();
    const enabledBefore = account?.enabled;
    const started = generation;
    const fresh = await get().refresh();
    if (generation !== started) throw new Error(ACCOUNT_SWITCHED);
    if (!fresh) throw new Error(get().error || ACCOUNT_UNAVAILABLE);
    if (fresh.enabled === false) return null;
    if (enabledBefore !== true) throw new Error(BUDGET_NOT_CONFIRMED);
    const message = validateBudget(budget, fresh.balance);
    if (message) throw new Error(message);
    return Number(budget.trim());
  },

  receiveOperation: (operation) => {
    const { account } = get();
    if (account) {
      const others = account.operations.filter((held) => held.operation_id !== operation.operation_id);
      set({ account: { ...account, operations: [operation, ...others].slice(0, OPERATIONS_KEPT) } });
    }
    void get().refresh();
  },
}));

// The credits belong to the signed-in account: they change hands in the same step as the name.
listenToAccount({ signedIn: (username) => useBillingStore.getState().setOwner(username) });
