// Scripted generation runs: turns a fixture (tests/service/runs/<name>.json) into the actions of one stream:
// blocks of bytes, silences, holds and cuts. Pure and without dependencies, so the stand-in service, the
// page-side stream host of the Vitest suites and the benchmarks all play the very same bytes.
//
// A fixture: { name, from?, <knobs>?, http?, steps, resume?: {steps}, after?, expect? }. `from` takes another
// fixture's fields (its own override them). Steps:
//   {event, data, delay_ms?, split?: [byte offsets], at?, mark?}   one block "event: …\ndata: …\n\n"
//   {comment} / {raw}                                              a comment block / bytes as given
//   {repeat: n, as?, steps}                                        the steps n times, {{i}} (or {{as}}) from 1
//   {include: name, since?: mark, until?: mark}                    another fixture's steps (after / up to marked ones)
//   {silence_ms} / {hold: true}                                    no byte for n ms / held until released (after a cut too)
//   {cut: "end" | "destroy", task: "continues" | "dies"}           the stream closes or breaks off
//   {artifact: {rel, markdown}}                                    the service writes a file of the book (no bytes)

/** The time that trace events count from; a step's `at` (ms) is added and the text always ends "….000Z". */
export const SCRIPT_BASE_MS = Date.parse('2026-03-01T08:00:00.000Z');
export const KNOB_NAMES = ['pace_ms', 'hold_after', 'cut_after', 'cut', 'task', 'keepalive_ms'];
const ENDPOINT = '/api/screenplay/generate/stream';

/** The fixture with its `from` chain resolved (own fields win). */
export function resolveFixture(fixtures, name) {
  const seen = new Set();
  const chain = [];
  for (let at = fixtures[name]; at; at = at.from === undefined ? undefined : fixtures[at.from]) {
    if (seen.has(at.name)) throw new Error(`fixture ${name}: "from" loops through ${at.name}`);
    seen.add(at.name);
    chain.unshift(at);
    if (at.from !== undefined && !fixtures[at.from]) throw new Error(`fixture ${at.name}: unknown "from" ${at.from}`);
  }
  if (!chain.length) throw new Error(`unknown fixture ${name}`);
  const merged = Object.assign({}, ...chain);
  merged.name = name;
  delete merged.from;
  return merged;
}

export function knobsOf(fixture) {
  const knobs = {};
  for (const key of KNOB_NAMES) if (fixture[key] !== undefined) knobs[key] = fixture[key];
  return knobs;
}

/** Flattens includes and repeats; each step comes with the counters it is rendered with ({{i}}, or a repeat's `as`). */
export function flattenSteps(fixtures, steps, counters = {}, out = [], depth = 0) {
  if (depth > 8) throw new Error('fixture steps nest too deeply');
  for (const step of steps ?? []) {
    if (step.include !== undefined) {
      const included = resolveFixture(fixtures, step.include).steps ?? [];
      const markAt = (mark) => (mark === undefined ? -1 : included.findIndex((s) => s.mark === mark));
      const since = markAt(step.since);
      const until = markAt(step.until);
      flattenSteps(fixtures, included.slice(since + 1, until < 0 ? included.length : until + 1), counters, out, depth + 1);
    } else if (step.repeat !== undefined) {
      for (let n = 1; n <= step.repeat; n++) flattenSteps(fixtures, step.steps, { ...counters, [step.as ?? 'i']: n }, out, depth + 1);
    } else {
      out.push({ step, counters });
    }
  }
  return out;
}

const WHOLE = /^\{\{(\w+)\}\}$/;
const PART = /\{\{(\w+)\}\}/g;

/** Fills {{name}}; a text that is one whole placeholder takes the value itself (a number, an object). */
export function fill(value, vars) {
  if (typeof value === 'string') {
    const whole = value.match(WHOLE);
    if (whole && whole[1] in vars) return structuredClone(vars[whole[1]]);
    return value.replace(PART, (all, key) => (key in vars ? String(vars[key]) : all));
  }
  if (Array.isArray(value)) return value.map((v) => fill(v, vars));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, vars)]));
  return value;
}

export const sseBlock = (type, data) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
export const timestampAt = (ms) => new Date(SCRIPT_BASE_MS + Math.floor(ms / 1000) * 1000).toISOString();

/** A trace run's record as the service keeps it, before any event. */
export function newTraceRun(vars) {
  return {
    trace_id: vars.trace_id,
    status: 'running',
    workspace_id: vars.workspace_id,
    thread_id: vars.thread_id,
    session_name: vars.session_name,
    workspace_path: vars.workspace_path,
    endpoint: ENDPOINT,
    started_at: timestampAt(0),
    ended_at: null,
    duration_ms: null,
    event_count: 0,
    path: `traces/${vars.trace_id}.jsonl`,
    error: null,
  };
}

/** Completes a trace event as the service records it and appends it to the trace. */
function traceEventOf(data, step, trace, vars) {
  const sequence = trace.events.length + 1;
  const event = {
    ...data,
    event_id: `${trace.run.trace_id}-${sequence}`,
    sequence,
    trace_id: trace.run.trace_id,
    timestamp: timestampAt(step.at ?? sequence * 1000),
  };
  if (event.type === 'run_start') {
    event.input = { workspace_id: vars.workspace_id, thread_id: vars.thread_id, session_name: vars.session_name, endpoint: ENDPOINT };
  }
  trace.events.push(event);
  trace.run.event_count = trace.events.length;
  return event;
}

/**
 * The actions of a fixture's steps ("steps", or "resume" for an answer on the same trace), rendered in order:
 *   {kind: "block", text, split, delay_ms, event: {type, data} | null, mark}
 *   {kind: "silence", ms} | {kind: "hold"} | {kind: "cut", cut, task}
 * `trace` ({run, events}) receives every trace event as it is rendered; {{detail}} is the trace so far.
 */
export function renderActions(fixtures, fixture, vars, trace, part = 'steps') {
  const steps = part === 'resume' ? fixture.resume?.steps : fixture.steps;
  const actions = [];
  for (const { step, counters } of flattenSteps(fixtures, steps)) {
    const scope = { ...vars, ...counters };
    if (step.event !== undefined) {
      let data;
      if (step.event === 'trace_snapshot') {
        const run = { ...trace.run, ...(step.run_status ? { status: step.run_status } : {}) };
        data = fill(step.data ?? '{{detail}}', { ...scope, detail: { run, events: trace.events.slice(), nodes: [], context: [], todos: [] } });
      } else {
        data = fill(step.data, scope);
      }
      if (step.event === 'trace_event') data = traceEventOf(data, step, trace, vars);
      actions.push({ kind: 'block', text: sseBlock(step.event, data), split: step.split ?? [], delay_ms: step.delay_ms ?? 0, event: { type: step.event, data }, mark: step.mark });
    } else if (step.comment !== undefined) {
      actions.push({ kind: 'block', text: `: ${step.comment}\n\n`, split: [], delay_ms: step.delay_ms ?? 0, event: null, mark: step.mark });
    } else if (step.raw !== undefined) {
      actions.push({ kind: 'block', text: step.raw, split: step.split ?? [], delay_ms: step.delay_ms ?? 0, event: null, mark: step.mark });
    } else if (step.silence_ms !== undefined) {
      actions.push({ kind: 'silence', ms: step.silence_ms });
    } else if (step.hold) {
      actions.push({ kind: 'hold' });
    } else if (step.cut !== undefined) {
      actions.push({ kind: 'cut', cut: step.cut, task: step.task ?? 'continues' });
    } else if (step.artifact !== undefined) {
      actions.push({ kind: 'artifact', rel: fill(step.artifact.rel, scope), markdown: fill(step.artifact.markdown, scope) });
    } else {
      throw new Error(`fixture ${fixture.name}: a step of no known kind: ${JSON.stringify(step)}`);
    }
  }
  return actions;
}

/** Places the knobs' hold and cut: after that many event blocks, or after the first block with that mark. */
export function applyKnobs(actions, knobs = {}) {
  const out = [];
  let events = 0;
  let held = knobs.hold_after === undefined;
  let cut = knobs.cut_after === undefined;
  const reached = (knob, action) => (typeof knob === 'number' ? events === knob : action.mark === knob);
  for (const action of actions) {
    out.push(action);
    if (action.kind !== 'block') continue;
    if (action.event) events += 1;
    if (!held && reached(knobs.hold_after, action)) {
      held = true;
      out.push({ kind: 'hold' });
    }
    if (!cut && reached(knobs.cut_after, action)) {
      cut = true;
      out.push({ kind: 'cut', cut: knobs.cut ?? 'destroy', task: knobs.task ?? 'continues' });
    }
  }
  return out;
}

/** The byte pieces of a block as they go on the wire: cut at its split offsets. */
export function blockPieces(bytes, split) {
  const pieces = [];
  let from = 0;
  for (const at of [...split].sort((a, b) => a - b)) {
    if (at <= from || at >= bytes.length) continue;
    pieces.push(bytes.subarray(from, at));
    from = at;
  }
  pieces.push(bytes.subarray(from));
  return pieces;
}

/** The text the reply of a run shows: its text rows joined by a blank line, else its streamed model text. */
export function replyTextOf(events) {
  const rows = new Map();
  let model = '';
  for (const { type, data } of events) {
    if (type === 'model_stream' && typeof data?.content === 'string') model += data.content;
    if (type !== 'row' || !data || typeof data.id !== 'string') continue;
    const row = rows.get(data.id);
    if (data.op === 'open' && !row && data.kind === 'text') rows.set(data.id, { seq: data.seq, text: data.text ?? '', open: true });
    else if (data.op === 'delta' && row?.open && typeof data.text === 'string') row.text += data.text;
    else if (data.op === 'end' && row?.open) {
      row.open = false;
      if (typeof data.text === 'string') row.text = data.text;
    }
  }
  const texts = [...rows.values()].sort((a, b) => a.seq - b.seq).map((r) => r.text).filter(Boolean);
  return texts.length ? texts.join('\n\n') : model;
}

/** The run state a trace ends in, from its last run event. */
export function runStatusOf(events) {
  const last = events.findLast((e) => typeof e.type === 'string' && e.type.startsWith('run_') && e.type !== 'run_start');
  const byType = { run_end: 'completed', run_awaiting: 'awaiting_input', run_error: 'failed', run_cancelled: 'stopped' };
  return byType[last?.type] ?? 'interrupted';
}

/** Variables for a rendering outside the service (Vitest, benchmarks): fixed, recognisable values. */
export function sampleVars(overrides = {}) {
  return {
    thread_id: 'th-script',
    message_id: 'u-script',
    session_name: '脚本会话',
    workspace_id: 'ws-script',
    workspace_path: '/srv/quelt/users/writer/ws-script',
    trace_id: 'tr-script',
    operation_id: 'op-script',
    budget: 5,
    ...overrides,
  };
}

/** A fixture's whole stream as one text and its actions, rendered with sample variables. */
export function renderWhole(fixtures, name, vars = sampleVars()) {
  const fixture = resolveFixture(fixtures, name);
  const trace = { run: newTraceRun(vars), events: [] };
  const actions = renderActions(fixtures, fixture, vars, trace);
  const text = actions.filter((a) => a.kind === 'block').map((a) => a.text).join('');
  return { fixture, actions, text, trace };
}
