// Types of script.mjs for the front end's type check (its Vitest suites and benchmarks import the module).

export interface FixtureStep {
  event?: string;
  data?: unknown;
  delay_ms?: number;
  split?: number[];
  at?: number;
  mark?: string;
  comment?: string;
  raw?: string;
  repeat?: number;
  as?: string;
  steps?: FixtureStep[];
  include?: string;
  since?: string;
  until?: string;
  silence_ms?: number;
  hold?: boolean;
  cut?: 'end' | 'destroy';
  task?: 'continues' | 'dies';
  run_status?: string;
}

export interface Knobs {
  pace_ms?: number;
  hold_after?: number | string;
  cut_after?: number | string;
  cut?: 'end' | 'destroy';
  task?: 'continues' | 'dies';
  keepalive_ms?: number;
}

export interface Fixture extends Knobs {
  name: string;
  from?: string;
  http?: { status: number; body?: unknown };
  steps?: FixtureStep[];
  resume?: { steps: FixtureStep[] };
  after?: {
    trace_nodes?: Array<Record<string, unknown> & { node_id: string; kind: string }>;
    artifacts?: Array<{ rel: string; markdown: string }>;
    [field: string]: unknown;
  };
  expect?: unknown;
}

export type Fixtures = Record<string, Fixture>;

export interface ScriptEvent {
  type: string;
  data: unknown;
}

export type ScriptAction =
  | { kind: 'block'; text: string; split: number[]; delay_ms: number; event: ScriptEvent | null; mark?: string }
  | { kind: 'silence'; ms: number }
  | { kind: 'hold' }
  | { kind: 'cut'; cut: 'end' | 'destroy'; task: 'continues' | 'dies' };

export interface ScriptVars {
  thread_id: string;
  message_id: string;
  session_name: string;
  workspace_id: string;
  workspace_path: string;
  trace_id: string;
  operation_id: string;
  budget: number;
  [name: string]: unknown;
}

export interface ScriptTrace {
  run: Record<string, unknown> & { trace_id: string; status: string };
  events: Array<Record<string, unknown>>;
}

export const SCRIPT_BASE_MS: number;
export const KNOB_NAMES: string[];
export function resolveFixture(fixtures: Fixtures, name: string): Fixture;
export function knobsOf(fixture: Fixture): Knobs;
export function flattenSteps(fixtures: Fixtures, steps: FixtureStep[] | undefined): Array<{ step: FixtureStep; counters: Record<string, number> }>;
export function fill<T>(value: T, vars: Record<string, unknown>): T;
export function sseBlock(type: string, data: unknown): string;
export function timestampAt(ms: number): string;
export function newTraceRun(vars: ScriptVars): ScriptTrace['run'];
export function renderActions(fixtures: Fixtures, fixture: Fixture, vars: ScriptVars, trace: ScriptTrace, part?: 'steps' | 'resume'): ScriptAction[];
export function applyKnobs(actions: ScriptAction[], knobs?: Knobs): ScriptAction[];
export function blockPieces(bytes: Uint8Array, split: number[]): Uint8Array[];
export function replyTextOf(events: ScriptEvent[]): string;
export function runStatusOf(events: Array<{ type?: unknown }>): string;
export function sampleVars(overrides?: Partial<ScriptVars>): ScriptVars;
export function renderWhole(fixtures: Fixtures, name: string, vars?: ScriptVars): { fixture: Fixture; actions: ScriptAction[]; text: string; trace: ScriptTrace };
