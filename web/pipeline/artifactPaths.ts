import type { OutlineFile } from '../shell/types';

// An artifact is told by its path alone. Paths use "/" and are compared exactly as they are.

export type ArtifactKind = 'theme' | 'outline' | 'style' | 'volume' | 'chapter' | 'text' | 'character';

export const CHARACTER_DIR = '人物/';
export const PROTAGONIST_REL = '人物/主角.md';

export const VOLUME_PATTERN = /^卷纲\/第(\d+)卷\.md$/;
export const CHAPTER_OUTLINE_PATTERN = /^章纲\/第(\d+)章\.md$/;
/** A chapter text: the title after 章 holds no "/" and no "\". */
export const CHAPTER_TEXT_PATTERN = /^正文\/第(\d+)章[^/\\]*\.md$/;
export const CHARACTER_PATTERN = /^人物\/[^/\\]+\.md$/;
// Looser than the text kind: 正文/第3章/草稿.md still names chapter 3 for the manuscript editor.
const TEXT_CHAPTER_NUMBER = /^正文\/第(\d+)章.*\.md$/;

const exactKinds: Record<string, ArtifactKind> = { '主题.md': 'theme', '总纲.md': 'outline', '文风.md': 'style' };

export function artifactKind(rel: string): ArtifactKind | null {
  if (Object.hasOwn(exactKinds, rel)) return exactKinds[rel];
  if (VOLUME_PATTERN.test(rel)) return 'volume';
  if (CHAPTER_OUTLINE_PATTERN.test(rel)) return 'chapter';
  if (CHAPTER_TEXT_PATTERN.test(rel)) return 'text';
  if (CHARACTER_PATTERN.test(rel)) return 'character';
  return null;
}

/** N of every path matching the chapter-outline or chapter-text pattern, in list order, repeats kept. */
export function chapterNumbersOf(rels: readonly string[], pattern: RegExp): number[] {
  const numbers: number[] = [];
  for (const rel of rels) {
    const match = pattern.exec(rel);
    if (match) numbers.push(Number(match[1]));
  }
  return numbers;
}

const RANGE_PATTERN = /本卷章号范围\s*[:：]\s*(?:第\s*)?(\d+)\s*[-—–~～至]\s*(\d+)\s*章?/g;
const LONGEST_VOLUME = 1000;

/** The chapter range a volume outline declares, when it declares exactly one sensible range. */
export function volumeChapterRange(markdown: string): [number, number] | null {
  const matches = [...markdown.matchAll(RANGE_PATTERN)];
  if (matches.length !== 1) return null;
  const first = Number(matches[0][1]);
  const last = Number(matches[0][2]);
  if (first < 1 || first > last || last - first > LONGEST_VOLUME) return null;
  return [first, last];
}

export interface RedoEligibility {
  eligible: boolean;
  reason: string;
}

const eligible: RedoEligibility = { eligible: true, reason: '' };
const refused = (reason: string): RedoEligibility => ({ eligible: false, reason });

/** Whether this artifact is the most downstream one of its line, so it may be deleted and redone. */
export function deleteRedoEligibility(rel: string, files: readonly OutlineFile[]): RedoEligibility {
  const kind = artifactKind(rel);
  if (kind === 'theme') {
    return files.some((f) => f.rel === '总纲.md') ? refused('主题不是最下游：总纲已存在，先删除重做总纲') : eligible;
  }
  if (kind !== 'outline' && kind !== 'volume' && kind !== 'chapter') return eligible;

  const rels = files.map((f) => f.rel);
  const outlines = chapterNumbersOf(rels, CHAPTER_OUTLINE_PATTERN);
  if (kind === 'outline') {
    const present = [
      rels.some((r) => r.startsWith('卷纲/')) && '卷纲',
      outlines.length > 0 && '章纲',
      chapterNumbersOf(rels, CHAPTER_TEXT_PATTERN).length > 0 && '正文',
    ].filter((name): name is string => !!name);
    if (present.length === 0) return eligible;
    return refused(`已有下游产物（${present.join('、')}），总纲不是最下游，先处理下游才能删除重做`);
  }
  if (kind === 'volume') {
    const own = files.find((f) => f.rel === rel);
    const range = own ? volumeChapterRange(own.markdown) : null;
    if (!range) {
      return outlines.length > 0 ? refused('无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷') : eligible;
    }
    const inside = outlines.filter((n) => n >= range[0] && n <= range[1]);
    if (inside.length === 0) return eligible;
    return refused(`该卷范围内仍有章纲（第 ${Math.min(...inside)}-${Math.max(...inside)} 章），先删除重做这些章纲`);
  }
  const own = Number(CHAPTER_OUTLINE_PATTERN.exec(rel)![1]);
  return chapterNumbersOf(rels, CHAPTER_TEXT_PATTERN).includes(own) ? refused(`第 ${own} 章正文仍在，先删除重做该章正文`) : eligible;
}

export interface ChapterGaps {
  outline: number[];
  text: number[];
}

// A far-off number (a stray 第99999999章) would otherwise make the walk below run for minutes.
const GAPS_LISTED = 10_000;

function gapsOf(numbers: number[]): number[] {
  if (numbers.length < 2) return [];
  const present = new Set(numbers);
  let low = Infinity;
  let high = -Infinity;
  for (const n of numbers) {
    if (n < low) low = n;
    if (n > high) high = n;
  }
  const gaps: number[] = [];
  for (let n = low + 1; n < high && gaps.length < GAPS_LISTED; n++) if (!present.has(n)) gaps.push(n);
  return gaps;
}

/** Chapter numbers missing between the lowest and the highest, for outlines and texts apart. */
export function chapterGaps(files: readonly OutlineFile[]): ChapterGaps {
  const rels = files.map((f) => f.rel);
  return {
    outline: gapsOf(chapterNumbersOf(rels, CHAPTER_OUTLINE_PATTERN)),
    text: gapsOf(chapterNumbersOf(rels, CHAPTER_TEXT_PATTERN)),
  };
}

const stripMd = (rel: string) => (rel.endsWith('.md') ? rel.slice(0, -3) : rel);

export function artifactDisplayName(rel: string): string {
  return stripMd(rel);
}

export function characterDisplayName(rel: string): string {
  return stripMd(rel.startsWith(CHARACTER_DIR) ? rel.slice(CHARACTER_DIR.length) : rel);
}

/** A plain prefix test: a file in a subfolder of 人物/ counts too, though it has no kind. */
export function isCharacterRel(rel: string): boolean {
  return rel.startsWith(CHARACTER_DIR);
}

export function chapterNumberOfText(rel: string): number | null {
  const match = TEXT_CHAPTER_NUMBER.exec(rel);
  return match ? Number(match[1]) : null;
}

/** The stage labels the service returns read like the stages' own. */
export { normalizeStageName } from './stages';
