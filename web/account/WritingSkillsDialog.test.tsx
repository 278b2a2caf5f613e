import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RenderBoundary } from '../core/RenderBoundary';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost, type FakeRequest } from '../core/testing/serviceHost';
import type { EnabledSkills, WritingSkill } from '../core/types';
import { SkillEditor, type SkillEditorMode } from './SkillEditor';
import { WritingSkillsDialog, stageSkillList } from './WritingSkillsDialog';
import { useWritingSkillStore } from './useWritingSkillStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

let host: FakeHost;
const skill = (id: string, stage = 'chapter', over: Partial<WritingSkill> = {}): WritingSkill => ({
  skill_id: id,
  name: `技能${id}`,
  description: `说明${id}`,
  content: `指令${id}`,
  stage,
  ...over,
});
const chapterSkills = ['1', '2', '3', '4', '5', '6'].map((n) => skill(`c${n}`));
let enabledRecord: EnabledSkills;

// The stand-in's enabled set: a PUT replaces the stage's entries and ends its wait.
function serveEnabled(request: FakeRequest): FakeAnswer {
  const { stage, skill_ids } = request.body as { stage: string; skill_ids: string[] };
  enabledRecord = {
    ...enabledRecord,
    enabled: [...enabledRecord.enabled.filter((e) => e.stage !== stage), ...skill_ids.map((skill_id) => ({ skill_id, stage }))],
    pending_stages: enabledRecord.pending_stages.filter((s) => s !== stage),
  };
  return json(200, enabledRecord);
}

beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  host = installFakeHost();
  enabledRecord = {
    enabled: ['c1', 'c2', 'c3', 'c4', 'c5'].map((skill_id) => ({ skill_id, stage: 'chapter' })),
    pending_stages: [],
    candidates: [],
  };
  host.route('GET', '/api/writing-skills', json(200, [skill('o1', 'outline'), ...chapterSkills]));
  host.route('GET', '/api/writing-skills/enabled', () => json(200, enabledRecord));
  host.route('PUT', '/api/writing-skills/enabled', serveEnabled);
  useWritingSkillStore.getState().clear();
});
afterEach(() => {
  host.uninstall();
  vi.restoreAllMocks();
});

const HINT = '每阶段最多启用五条；与表达铁律冲突时以铁律为准。';
const PAGE_FAILED = '页面出错，无法显示。请关闭后重新打开枢砾。';
const tab = (stage: string) => screen.getByRole('tab', { name: new RegExp(stage) });
const box = (name: string) => screen.getByRole('checkbox', { name: new RegExp(name) });
const puts = () => host.requests.filter((r) => r.method === 'PUT' && r.path === '/api/writing-skills/enabled').map((r) => r.body);

async function openOn(stage: string) {
  const onClose = vi.fn();
  render(<WritingSkillsDialog onClose={onClose} />);
  await screen.findByText('总纲技能');
  await userEvent.click(tab(stage));
  return onClose;
}

describe('WritingSkillsDialog', () => {
  it('with five enabled on 章纲 a sixth tick toasts the limit and sends nothing; unticking one saves four', async () => {
    await openOn('章纲');
    expect(tab('章纲')).toHaveTextContent('5/5');
    expect(screen.getByText('5/5 已启用')).toBeInTheDocument();
    await userEvent.click(box('技能c6'));
    expect(toast.error).toHaveBeenCalledWith('「章纲」阶段最多同时启用 5 条技能。');
    expect(box('技能c6')).not.toBeChecked();
    expect(puts()).toEqual([]);
    await userEvent.click(box('技能c2'));
    await waitFor(() => expect(box('技能c2')).not.toBeChecked());
    expect(puts()).toEqual([{ stage: 'chapter', skill_ids: ['c1', 'c3', 'c4', 'c5'] }]);
    expect(tab('章纲')).toHaveTextContent('4/5');
  });

  it('a pending stage waits for its save button, also when empty, while other tabs save on each click', async () => {
    enabledRecord.pending_stages = ['chapter'];
    await openOn('章纲');
    expect(tab('章纲')).toHaveTextContent('待选择');
    expect(screen.getByRole('status')).toHaveTextContent('旧作品的章纲技能合并后超额。请选择最多五条并保存；仅暂停章纲的新生成，其他阶段照常。');
    expect(screen.getAllByRole('checkbox').filter((b) => (b as HTMLInputElement).checked)).toEqual([]);
    await userEvent.click(box('技能c3'));
    await userEvent.click(box('技能c6'));
    expect(screen.getByText('2/5 已选择')).toBeInTheDocument();
    expect(puts()).toEqual([]);

    await userEvent.click(tab('总纲'));
    await userEvent.click(box('技能o1'));
    await waitFor(() => expect(puts()).toEqual([{ stage: 'outline', skill_ids: ['o1'] }]));
    await userEvent.click(tab('章纲'));
    expect(box('技能c3')).toBeChecked();
    await userEvent.click(screen.getByRole('button', { name: '保存章纲选择' }));
    await waitFor(() => expect(tab('章纲')).toHaveTextContent('2/5'));
    expect(puts()[1]).toEqual({ stage: 'chapter', skill_ids: ['c3', 'c6'] });
    expect(screen.getByText('2/5 已启用')).toBeInTheDocument();
  });

  it('an empty choice of a pending stage is saved as such', async () => {
    enabledRecord.pending_stages = ['chapter'];
    await openOn('章纲');
    await userEvent.click(screen.getByRole('button', { name: '保存章纲选择' }));
    await waitFor(() => expect(puts()).toEqual([{ stage: 'chapter', skill_ids: [] }]));
  });

  it('the list merges the candidates; the counts read 3/5 已启用; tabs and panel are tied by their ids', async () => {
    enabledRecord = {
      enabled: ['c1', 'c2', 'x9'].map((skill_id) => ({ skill_id, stage: 'chapter' })),
      pending_stages: [],
      candidates: [skill('c2', 'chapter', { name: '旧版技能c2' }), skill('x9'), skill('t1', 'text')],
    };
    await openOn('章纲');
    const names = within(screen.getByRole('tabpanel')).getAllByRole('checkbox').map((b) => b.closest('label')!.textContent);
    expect(names).toEqual(['技能c1说明c1', '旧版技能c2说明c2', '技能c3说明c3', '技能c4说明c4', '技能c5说明c5', '技能c6说明c6', '技能x9说明x9']);
    expect(screen.getByText('3/5 已启用')).toBeInTheDocument();
    const panel = screen.getByRole('tabpanel');
    expect(tab('章纲')).toHaveAttribute('aria-controls', panel.id);
    expect(panel).toHaveAttribute('aria-labelledby', tab('章纲').id);
    expect(tab('章纲').id).toMatch(/-chapter$/);
    expect(panel.id).toMatch(/-panel$/);
    expect(screen.getByRole('tablist', { name: '技能阶段' })).toBeInTheDocument();
  });

  it('a delete drops the id from the local choice; a failing follow-up read shows its message, the skill stays deleted', async () => {
    enabledRecord.pending_stages = ['chapter'];
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    host.route('DELETE', '/api/writing-skills/c3', json(200, { ok: true }));
    await openOn('章纲');
    await userEvent.click(box('技能c3'));
    await userEvent.click(box('技能c4'));
    host.route('GET', '/api/writing-skills/enabled', json(503, { detail: '启用设置暂不可用' }));
    await userEvent.click(screen.getByRole('button', { name: '删除 技能c3' }));
    expect(window.confirm).toHaveBeenCalledWith('确定删除技能「技能c3」？全部作品将不再使用该技能。');
    expect(await screen.findByText('启用设置暂不可用', { selector: '[role=alert]' })).toBeInTheDocument();
    expect(useWritingSkillStore.getState().skills.some((s) => s.skill_id === 'c3')).toBe(false);
    expect(toast.success).not.toHaveBeenCalled();
    host.route('GET', '/api/writing-skills/enabled', () => json(200, enabledRecord));
    await userEvent.click(screen.getByRole('button', { name: '重试加载技能' }));
    await screen.findByText('1/5 已选择');
    expect(box('技能c4')).toBeChecked();
  });

  it.each([
    ['while the read is out', () => new Promise<FakeAnswer>(() => undefined), '正在加载技能…'],
    ['after a failed read', () => json(500, { detail: '技能服务出错' }), '技能服务出错'],
  ])('the limit hint belongs to the panel: none %s', async (_name, answer, shown) => {
    host.route('GET', '/api/writing-skills', answer);
    render(<WritingSkillsDialog onClose={vi.fn()} />);
    await screen.findByText(shown);
    expect(screen.queryByText(HINT)).toBeNull();
  });

  it('the limit hint closes the loaded panel', async () => {
    await openOn('章纲');
    expect(within(screen.getByRole('tabpanel')).getByText(HINT)).toBe(screen.getByRole('tabpanel').lastElementChild);
  });

  it('a failed read shows its message with a retry; the panel stays empty', async () => {
    host.route('GET', '/api/writing-skills', json(500, { detail: '技能服务出错' }));
    render(<WritingSkillsDialog onClose={vi.fn()} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('技能服务出错');
    expect(screen.getByRole('tabpanel')).toBeEmptyDOMElement();
    expect(screen.getByRole('button', { name: '重试加载技能' })).toBeEnabled();
  });

  it('Escape with the editor open closes only the editor; then it closes the dialog', async () => {
    const onClose = await openOn('卷纲');
    await userEvent.click(screen.getByRole('button', { name: '新建卷纲技能' }));
    const editor = await screen.findByRole('dialog', { name: '新建写作技能' });
    expect(within(editor).getByLabelText('适用阶段')).toHaveValue('volume');
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '新建写作技能' })).toBeNull());
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

// Answers the dialog cannot draw in part: the rest of the list, the dialog and the page stay.
describe('WritingSkillsDialog given odd answers', () => {
  const openInPage = async () => {
    render(
      <RenderBoundary fallback={PAGE_FAILED}>
        <WritingSkillsDialog onClose={vi.fn()} />
      </RenderBoundary>,
    );
    await screen.findByText('总纲技能');
    await userEvent.click(tab('章纲'));
    expect(screen.queryByText(PAGE_FAILED)).toBeNull();
  };
  const listed = () => within(screen.getByRole('tabpanel')).getAllByRole('checkbox').map((b) => b.closest('label')!.textContent);

  it.each([
    ['skills', () => host.route('GET', '/api/writing-skills', json(200, [null, ...chapterSkills, 'c7']))],
    ['enabled entries', () => enabledRecord.enabled.push(null as never)],
    ['candidates', () => (enabledRecord.candidates = [null, 7] as never)],
  ])('%s that are no records are passed over', async (_case, arrange) => {
    arrange();
    await openInPage();
    expect(listed()).toHaveLength(6);
    expect(tab('章纲')).toHaveTextContent('5/5');
  });

  it.each([
    ['name', { name: { text: '技能c2' } }],
    ['description', { description: { text: '说明c2' } }],
  ])('a skill whose %s is no text shows a short message in its place; the others stay', async (_case, odd) => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    host.route('GET', '/api/writing-skills', json(200, chapterSkills.map((s) => (s.skill_id === 'c2' ? { ...s, ...odd } : s))));
    await openInPage();
    expect(within(screen.getByRole('tabpanel')).getByRole('alert')).toHaveTextContent('此技能无法显示。');
    expect(listed()).toEqual(['技能c1说明c1', '技能c3说明c3', '技能c4说明c4', '技能c5说明c5', '技能c6说明c6']);
    quiet.mockRestore();
  });
});

describe('stageSkillList', () => {
  it('lists the own skills of the stage, a shared id in the candidate\'s record, then the other candidates', () => {
    const own = [skill('a'), skill('b'), skill('v', 'volume')];
    const candidates = [skill('b', 'chapter', { name: '候选b' }), skill('n'), skill('w', 'volume')];
    expect(stageSkillList('chapter', own, candidates).map((s) => s.name)).toEqual(['技能a', '候选b', '技能n']);
  });
});

describe('SkillEditor', () => {
  const fill = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

  function renderEditor(mode: SkillEditorMode = { kind: 'new', stage: 'volume' }) {
    const onClose = vi.fn();
    render(<SkillEditor mode={mode} onClose={onClose} />);
    return onClose;
  }

  it.each([
    ['20,000 Chinese characters and a trailing blank', '字'.repeat(20000) + '  ', '20000/20000', false],
    ['20,001 Chinese characters', '字'.repeat(20001), '20001/20000', true],
    ['an emoji counted as two units past the limit', '字'.repeat(19999) + '😀', '20001/20000', true],
  ])('%s: the count line and the submit follow the limit', async (_case, content, count, over) => {
    host.route('POST', '/api/writing-skills', json(200, { ok: true }));
    const onClose = renderEditor();
    fill('名称', ' 卷末钩子 ');
    fill('一句话说明', '留下悬念');
    fill('指令正文', content);
    const tip = screen.getByText(new RegExp(`^${count} 字 · 仅在对应阶段生效`));
    expect(tip.classList.contains('error-copy')).toBe(over);
    const submit = screen.getByRole('button', { name: '保存技能' });
    expect(submit).toHaveProperty('disabled', over);
    if (over) return;
    await userEvent.click(submit);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.requests.find((r) => r.method === 'POST')!.body).toEqual({
      name: '卷末钩子',
      description: '留下悬念',
      content: '字'.repeat(20000),
      stage: 'volume',
    });
    expect(toast.success).toHaveBeenCalledWith('技能已保存，下一次生成使用新设置。');
  });

  it('a name of spaces is refused with one message and nothing is sent', async () => {
    renderEditor();
    fill('名称', '   ');
    fill('一句话说明', '说明');
    fill('指令正文', '指令');
    await userEvent.click(screen.getByRole('button', { name: '保存技能' }));
    expect(screen.getByRole('alert')).toHaveTextContent('名称、说明、指令正文都不能为空。');
    expect(host.requests).toEqual([]);
  });

  it('an edit sends the update; a failed reload after it toasts that the list did not refresh', async () => {
    host.route('PUT', '/api/writing-skills/c1', json(200, { ok: true }));
    host.route('GET', '/api/writing-skills', json(500, { detail: '坏了' }));
    const onClose = renderEditor({ kind: 'edit', skill: skill('c1') });
    expect(screen.getByRole('dialog', { name: '编辑「技能c1」' })).toBeInTheDocument();
    fill('名称', '新名字');
    await userEvent.selectOptions(screen.getByLabelText('适用阶段'), '正文');
    await userEvent.click(screen.getByRole('button', { name: '更新技能' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('技能已保存，列表刷新失败，请重试。'));
    expect(onClose).toHaveBeenCalled();
    expect(host.requests[0].body).toEqual({ name: '新名字', description: '说明c1', content: '指令c1', stage: 'text' });
  });

  it.each([
    ['instructions that are a number', { content: 7 }],
    ['instructions that are no text', { content: { text: '指令' } }],
    ['a name that is no text', { name: { text: '名' } }],
    ['a description that is no text', { description: ['说明'] }],
  ])('an edit of a skill with %s opens with that field empty and asks for it before sending', async (_case, odd) => {
    render(
      <RenderBoundary fallback={PAGE_FAILED}>
        <SkillEditor mode={{ kind: 'edit', skill: { ...skill('c1'), ...odd } as unknown as WritingSkill }} onClose={vi.fn()} />
      </RenderBoundary>,
    );
    expect(screen.queryByText(PAGE_FAILED)).toBeNull();
    const [field] = Object.keys(odd);
    const label = { name: '名称', description: '一句话说明', content: '指令正文' }[field]!;
    expect(screen.getByLabelText(label)).toHaveValue('');
    await userEvent.click(screen.getByRole('button', { name: '更新技能' }));
    expect(screen.getByRole('alert')).toHaveTextContent('名称、说明、指令正文都不能为空。');
    expect(host.requests).toEqual([]);
  });

  it('while saving Escape and the close button do nothing; a failure keeps the input and shows the message', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('POST', '/api/writing-skills', () => answer.promise);
    const onClose = renderEditor();
    fill('名称', '名');
    fill('一句话说明', '说明');
    fill('指令正文', '指令');
    await userEvent.click(screen.getByRole('button', { name: '保存技能' }));
    expect(screen.getByRole('button', { name: '保存中…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '关闭技能编辑' })).toBeDisabled();
    expect(screen.getByLabelText('名称')).toBeDisabled();
    await userEvent.keyboard('{Escape}');
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => answer.resolve(json(422, { detail: '阶段未知' })));
    expect(await screen.findByRole('alert')).toHaveTextContent('阶段未知');
    expect(screen.getByLabelText('名称')).toHaveValue('名');
    expect(onClose).not.toHaveBeenCalled();
  });
});
