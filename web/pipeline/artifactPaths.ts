import type { OutlineFile } from '../core/types';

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

/**
 * The chapter numbers of the paths that match a chapter pattern, with their lowest and highest, in a typed array:
 * a plain array of a large book's numbers would land in the large-object space and slow every call down.
 */
interface ChapterNumbers {
  values: Float64Array;
  count: number;
  low: number;
  high: number;
}

/**
 * N of a path "<prefix>第N章<rest>" whose rest passes restOk, else NaN. It reads exactly what CHAPTER_OUTLINE_PATTERN
 * and CHAPTER_TEXT_PATTERN match, without a match array per path (the tables of both patterns test it so).
 */
function chapterNumberAfter(rel: string, prefix: string, restOk: (rel: string, from: number) => boolean): number {
  if (!rel.startsWith(prefix)) return NaN;
  let at = prefix.length;
  let n = 0;
  while (at < rel.length) {
    const digit = rel.charCodeAt(at) - 48;
    if (digit < 0 || digit > 9) break;
    n = n * 10 + digit;
    at++;
  }
  if (at === prefix.length || rel.charCodeAt(at) !== 0x7ae0 /* 章 */ || !restOk(rel, at + 1)) return NaN;
  // Past 15 digits the sum above may round differently from the decimal reading.
  return at - prefix.length > 15 ? Number(rel.slice(prefix.length, at)) : n;
}

const OUTLINE_PREFIX = '章纲/第';
const TEXT_PREFIX = '正文/第';
const outlineRest = (rel: string, from: number) => rel.length === from + 3 && rel.endsWith('.md');
// The title after 章 holds no "/" and no "\".
const textRest = (rel: string, from: number) =>
  rel.endsWith('.md') && rel.length >= from + 3 && rel.indexOf('/', from) < 0 && rel.indexOf('\\', from) < 0;

export const outlineChapterNumber = (rel: string) => chapterNumberAfter(rel, OUTLINE_PREFIX, outlineRest);
export const textChapterNumber = (rel: string) => chapterNumberAfter(rel, TEXT_PREFIX, textRest);

// One scratch array per reader, grown as needed and reused: a fresh large typed array on every call costs a
// zero-filled mapping from the system each time. A scan's numbers are read before the next scan of its kind.
const scratch = new Map<(rel: string) => number, Float64Array>();

function scanChapterNumbers(files: readonly OutlineFile[], numberOf: (rel: string) => number): ChapterNumbers {
  let values = scratch.get(numberOf);
  if (!values || values.length < files.length) {
    values = new Float64Array(Math.max(files.length, 64));
    scratch.set(numberOf, values);
  }
  let count = 0;
  let low = Infinity;
  let high = -Infinity;
  for (const { rel } of files) {
    const n = numberOf(rel);
    if (Number.isNaN(n)) continue;
    values[count++] = n;
    if (n < low) low = n;
    if (n > high) high = n;
  }
  return { values, count, low, high };
}

const outlineNumbers = (files: readonly OutlineFile[]) => scanChapterNumbers(files, outlineChapterNumber);
const textNumbers = (files: readonly OutlineFile[]) => scanChapterNumbers(files, textChapterNumber);

function holdsNumber(numbers: ChapterNumbers, n: number): boolean {
  for (let i = 0; i < numbers.count; i++) if (numbers.values[i] === n) return true;
  return false;
}

/** Whether this artifact is the most downstream one of its line, so it may be deleted and redone. */
export function deleteRedoEligibility(rel: string, files: readonly OutlineFile[]): RedoEligibility {
  const kind = artifactKind(rel);
  if (kind === 'theme') {
    return files.some((f) => f.rel === '总纲.md') ? refused('主题不是最下游：总纲已存在，先删除重做总纲') : eligible;
  }
  if (kind === 'outline') {
    const present = [
      files.some((f) => f.rel.startsWith('卷纲/')) && '卷纲',
      outlineNumbers(files).count > 0 && '章纲',
      textNumbers(files).count > 0 && '正文',
    ].filter((name): name is string => !!name);
    if (present.length === 0) return eligible;
    return refused(`已有下游产物（${present.join('、')}），总纲不是最下游，先处理下游才能删除重做`);
  }
  if (kind === 'volume') {
    const own = files.find((f) => f.rel === rel);
    // A volume whose text did not come reads as one without a range.
    const range = typeof own?.markdown === 'string' ? volumeChapterRange(own.markdown) : null;
    const outlines = outlineNumbers(files);
    if (!range) {
      return outlines.count > 0 ? refused('无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷') : eligible;
    }
    let low = Infinity;
    let high = -Infinity;
    for (let i = 0; i < outlines.count; i++) {
      const n = outlines.values[i];
      if (n < range[0] || n > range[1]) continue;
      if (n < low) low = n;
      if (n > high) high = n;
    }
    if (low === Infinity) return eligible;
    return refused(`该卷范围内仍有章纲（第 ${low}-${high} 章），先删除重做这些章纲`);
  }
  if (kind === 'chapter') {
    const own = outlineChapterNumber(rel);
    return holdsNumber(textNumbers(files), own) ? refused(`第 ${own} 章正文仍在，先删除重做该章正文`) : eligible;
  }
  return eligible;
}

export interface ChapterGaps {
  outline: number[];
  text: number[];
}

// A far-off number (a stray 第99999999章) would otherwise make the walk below run for minutes.
const GAPS_LISTED = 10_000;

function gapsOf({ values, count, low, high }: ChapterNumbers): number[] {
  if (count < 2) return [];
  // Within count + GAPS_LISTED + 1 steps the walk either reaches the highest number or lists enough gaps.
  const span = Math.min(high - low + 1, count + GAPS_LISTED + 2);
  const seen = new Uint8Array(span);
  for (let i = 0; i < count; i++) {
    const offset = values[i] - low;
    if (offset < span) seen[offset] = 1;
  }
  const gaps: number[] = [];
  for (let offset = 1; offset < span && low + offset < high && gaps.length < GAPS_LISTED; offset++) {
    if (!seen[offset]) gaps.push(low + offset);
  }
  return gaps;
}

/** Chapter numbers missing between the lowest and the highest, for outlines and texts apart. */
export function chapterGaps(files: readonly OutlineFile[]): ChapterGaps {
  return { outline: gapsOf(outlineNumbers(files)), text: gapsOf(textNumbers(files)) };
}

/** The entries of a listing that name a path: one without is no file a view can show, open or delete. */
export function filesWithPaths(files: readonly OutlineFile[]): OutlineFile[] {
  const named = (file: OutlineFile | null) => typeof file?.rel === 'string';
  // The list itself when all name one, so views memoised on it draw nothing again.
  return files.every(named) ? (files as OutlineFile[]) : files.filter(named);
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
