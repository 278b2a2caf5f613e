// Records exchanged with the service keep its snake_case keys.

export interface Workspace {
  workspace_id: string;
  title: string;
}

export interface Thread {
  thread_id: string;
  session_name: string;
  workspace_id: string;
  workspace_path: string;
  created_at: string;
  updated_at: string;
}

export interface UserInfo {
  username: string;
  is_admin: boolean;
  has_api_key: boolean;
}

export type BillingOperationStatus =
  | 'reserved'
  | 'running'
  | 'processing'
  | 'completed'
  | 'stopped'
  | 'budget_exhausted'
  | 'failed';

export interface BillingOperation {
  operation_id: string;
  request_id: string;
  status: BillingOperationStatus | string;
  budget: number;
  charged: number;
  consumed: number;
  missing_usage: number;
  thread_id: string;
  trace_id: string;
  created_at: string;
}

export interface BillingCall {
  model: string;
  input_tokens: number | null;
  cached_tokens: number | null;
  output_tokens: number | null;
  usage_known: boolean;
  billable: boolean;
}

export interface BillingOperationDetail extends BillingOperation {
  result?: { content?: string; markdown?: string; optimized?: string; question?: string } | null;
  calls: BillingCall[];
}

export interface BillingTransaction {
  tx_id: string;
  created_at: string;
  type: string;
  legacy: boolean;
  amount: number;
  balance_after: number;
  note: string;
}

export interface BillingAccount {
  balance: number;
  reserved: number;
  total_balance: number;
  enabled: boolean;
  default_budgets: Record<string, number>;
  operations: BillingOperation[];
  transactions: BillingTransaction[];
}

export type StageId = 'theme' | 'outline' | 'volume' | 'chapter' | 'text';

export interface PipelineState {
  kind: 'five' | 'legacy' | string;
  phase: StageId | string;
  next_unit?: string;
  awaiting?: Record<string, unknown> | null;
  ready?: { ready: boolean; next: StageId | string } | null;
  [key: string]: unknown;
}

export interface OutlineFile {
  rel: string;
  markdown: string;
}

export interface OutlineAnswer {
  kind: string;
  pipeline: PipelineState | null;
  files: OutlineFile[];
}

export interface StorylineAnswer {
  index_markdown: string;
  entries: Array<{ title: string; [key: string]: unknown }>;
  panorama: unknown[];
  rhythm: unknown;
  format: string;
}

export interface CharactersAnswer {
  characters: Array<{ filename: string; [key: string]: unknown }>;
}

export interface ObjectsAnswer {
  objects: Array<{ filename: string; [key: string]: unknown }>;
}

export interface WorldviewAnswer {
  markdown: string;
}

export interface WorkspaceBootstrap {
  threads: Thread[];
  storyline?: StorylineAnswer;
  worldview?: WorldviewAnswer;
  characters?: CharactersAnswer;
  objects?: ObjectsAnswer;
  outline?: OutlineAnswer;
}

export type StageMode = 'auto' | 'interactive';

export interface WritingMode {
  stage_modes: Record<string, StageMode>;
  auto_eligible?: string[];
  batch_size?: number;
}

export interface TraceRun {
  trace_id: string;
  status: string;
  workspace_id: string;
  thread_id: string;
  session_name: string;
  workspace_path: string;
  endpoint: string;
  started_at: string;
  ended_at: string | null;
  duration_ms: number | null;
  event_count: number;
  path: string;
  error: string | null;
}

export interface TraceDetail {
  run: TraceRun;
  events: unknown[];
  nodes: unknown[];
  context: unknown;
  todos: unknown;
}

export interface RunState {
  trace_id?: string;
  status: 'idle' | 'running' | 'awaiting_input' | 'completed' | 'failed' | 'interrupted' | string;
  awaiting?: {
    kind: string;
    question: string;
    options: unknown[];
    multi_select: boolean;
    review_kind?: string;
    review_id?: string;
    source?: string;
    asked_at?: string;
  } | null;
}

export interface ConversationEntry {
  role: 'user' | 'assistant';
  id: string;
  content: string;
  trace_id: string;
  character_repair: boolean;
  status?: 'interrupted' | 'completed' | 'failed' | 'stopped' | string;
}

export type AnnotationLabel = 'abstract' | 'contradiction' | 'custom';
export type AnnotationStatus = 'pending' | 'resolved' | 'invalid';

export interface Annotation {
  id: string;
  artifact_rel: string;
  label: AnnotationLabel | string;
  custom_label?: string;
  note?: string;
  quote: string;
  context_before: string;
  context_after: string;
  status: AnnotationStatus | string;
  created_at: string;
}

export interface NewAnnotation {
  artifact_rel: string;
  label: AnnotationLabel | string;
  note?: string;
  quote: string;
  context_before: string;
  context_after: string;
}

export interface AnnotationReanchor {
  reanchor: { quote: string; context_before: string; context_after: string };
}

export interface TrashItem {
  trash_rel: string;
  original_rel: string;
  kind_label: string;
  deleted_at: string;
}

export interface WritingStyle {
  style_id: string;
  name: string;
  content: string;
}

export type SkillStage = 'outline' | 'volume' | 'chapter' | 'text';

export interface WritingSkill {
  skill_id: string;
  name: string;
  description: string;
  content: string;
  stage: SkillStage | string;
}

export interface WritingSkillInput {
  name: string;
  description: string;
  content: string;
  stage: SkillStage | string;
}

export interface EnabledSkills {
  enabled: Array<{ skill_id: string; stage: string }>;
  pending_stages: string[];
  candidates: WritingSkill[];
}

/** The host's answer to one update check, and the payload of "update_available". */
export interface UpdateInfo {
  available: boolean;
  status: 'up_to_date' | 'check_failed' | 'update_available' | string;
  current_version: string;
  version?: string;
  date?: string;
  /** Release notes of an offer, or the error text of a failed check. */
  body?: string;
}
