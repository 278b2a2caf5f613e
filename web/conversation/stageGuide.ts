import { useContentStore } from '../pipeline/useContentStore';
import { useWorkspaceStore } from '../core/useWorkspaceStore';

// The texts of the empty conversation's guide, and the jump from a stage to its artifacts.

export interface StageGuideEntry {
  text: string;
  suggestions: readonly [string, string];
}

export const stageGuidePrompts: Readonly<Record<string, StageGuideEntry>> = {
  theme: { text: '说说你想写一个什么样的故事', suggestions: ['我想写一个都市逆袭的故事', '我只有一个模糊想法，帮我聊聊'] },
  outline: { text: '主题已定，开始搭故事骨架', suggestions: ['基于主题开始设计总纲', '先聊聊主角和核心矛盾'] },
  volume: { text: '把故事拆成几卷，定每卷的大爽点', suggestions: ['开始设计下一卷卷纲', '聊聊全书分几卷'] },
  chapter: { text: '逐章拆细纲，给每一章写指令卡', suggestions: ['开始拆下一章细纲', '补一下细纲库存'] },
  text: { text: '按章纲逐章起草正文', suggestions: ['开始写下一章', '重写某一章'] },
};

export const DEFAULT_GUIDE_TEXT = '和你的创作伙伴聊聊吧';

export function stageGuideFor(phase: string): StageGuideEntry | null {
  return Object.hasOwn(stageGuidePrompts, phase) ? stageGuidePrompts[phase] : null;
}

const artifactPrefixes: Readonly<Record<string, string>> = {
  theme: '主题.md',
  outline: '总纲.md',
  volume: '卷纲/',
  chapter: '章纲/',
  text: '正文/',
};

/** Selects the stage's last listed artifact (when there is one) and shows the artifacts panel. */
export function openStageArtifacts(stage: string): void {
  const prefix = Object.hasOwn(artifactPrefixes, stage) ? artifactPrefixes[stage] : null;
  if (prefix !== null) {
    const file = useContentStore.getState().outlineFiles.findLast((f) => f.rel === prefix || f.rel.startsWith(prefix));
    if (file) useContentStore.getState().setActiveOutlineRel(file.rel);
  }
  useWorkspaceStore.setState({ activePanel: 'artifacts' });
}
