import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import type { OutlineFile } from '../core/types';
import {
  CHAPTER_OUTLINE_PATTERN,
  CHAPTER_TEXT_PATTERN,
  artifactDisplayName,
  artifactKind,
  chapterGaps,
  chapterNumberOfText,
  chapterNumbersOf,
  characterDisplayName,
  deleteRedoEligibility,
  isCharacterRel,
  outlineChapterNumber,
  textChapterNumber,
  volumeChapterRange,
} from './artifactPaths';
import { groupArtifacts } from './Sidebar';
import { isStageDone } from './stages';

const files = (...rels: string[]): OutlineFile[] => rels.map((rel) => ({ rel, markdown: '' }));
const volume = (rel: string, markdown: string): OutlineFile => ({ rel, markdown });

describe('artifactKind', () => {
  it.each([
    ['主题.md', 'theme'],
    ['总纲.md', 'outline'],
    ['文风.md', 'style'],
    ['卷纲/第2卷.md', 'volume'],
    ['章纲/第07章.md', 'chapter'],
    ['正文/第3章.md', 'text'],
    ['正文/第3章 风起.md', 'text'],
    ['人物/主角.md', 'character'],
    ['卷纲/第一卷.md', null],
    ['卷纲/第2卷 草稿.md', null],
    ['主题.MD', null],
    ['人物/组/甲.md', null],
    ['人物/.md', null],
    ['正文/第3章/草稿.md', null],
    ['正文/第3章\\草稿.md', null],
    ['其他.md', null],
    [' 主题.md', null],
    ['toString', null],
  ])('%s is %s', (rel, kind) => {
    expect(artifactKind(rel)).toBe(kind);
  });
});

describe('chapterNumbersOf', () => {
  it('reads N in list order, repeats and leading zeros kept, for the pattern given', () => {
    const rels = ['章纲/第3章.md', '正文/第07章 夜.md', '章纲/第03章.md', '章纲/第1章 草稿.md', '正文/第2章/草稿.md'];
    expect(chapterNumbersOf(rels, CHAPTER_OUTLINE_PATTERN)).toEqual([3, 3]);
    expect(chapterNumbersOf(rels, CHAPTER_TEXT_PATTERN)).toEqual([7]);
  });
});

describe('the chapter number readers agree with the patterns', () => {
  const byPattern = (pattern: RegExp, rel: string) => {
    const match = pattern.exec(rel);
    return match ? Number(match[1]) : NaN;
  };
  it.each([
    '章纲/第3章.md',
    '章纲/第03章.md',
    '章纲/第12345678901234567890章.md',
    '章纲/第章.md',
    '章纲/第3章 草稿.md',
    '章纲/第3章.md.md',
    '章纲/第3章.MD',
    '章纲/第３章.md',
    '章纲/第3回.md',
    '章纲/第3章/.md',
    '正文/第3章.md',
    '正文/第3章 风起.md',
    '正文/第3章.md.md',
    '正文/第3章/草稿.md',
    '正文/第3章\\草稿.md',
    '正文/第3章md',
    '正文/第3章.m',
    '正文/第 3章.md',
    '正文/第3章\n.md',
    '卷一/正文/第3章.md',
  ])('%s', (rel) => {
    expect(outlineChapterNumber(rel)).toEqual(byPattern(CHAPTER_OUTLINE_PATTERN, rel));
    expect(textChapterNumber(rel)).toEqual(byPattern(CHAPTER_TEXT_PATTERN, rel));
  });
});

describe('the chapter number readers agree with the patterns on any path (property)', () => {
  const byPattern = (pattern: RegExp, rel: string) => {
    const match = pattern.exec(rel);
    return match ? Number(match[1]) : NaN;
  };
  // Paths put together from the pieces the readers look at, so most land near a match.
  const rel = fc
    .array(
      fc.oneof(
        fc.constantFrom('章纲/第', '正文/第', '第', '章', '.md', '.m', 'd', '/', '\\', '\n', ' ', '卷', '３', '𠀋'),
        fc.stringMatching(/^[0-9]{1,20}$/),
      ),
      { maxLength: 8 },
    )
    .map((pieces) => pieces.join(''));

  it('outline and text readers give the number the pattern gives, or NaN where it does not match', () => {
    fc.assert(
      fc.property(fc.oneof(rel, rel.map((r) => '章纲/第' + r), rel.map((r) => '正文/第' + r)), (path) => {
        expect(outlineChapterNumber(path)).toEqual(byPattern(CHAPTER_OUTLINE_PATTERN, path));
        expect(textChapterNumber(path)).toEqual(byPattern(CHAPTER_TEXT_PATTERN, path));
      }),
      { numRuns: 5000 },
    );
  });

  it('chapter gaps are the numbers missing between the lowest and the highest, whatever the order and repeats', () => {
    const numbers = fc.array(fc.integer({ min: 1, max: 80 }), { maxLength: 30 });
    fc.assert(
      fc.property(numbers, numbers, (outlines, texts) => {
        const list = files(...outlines.map((n) => `章纲/第${n}章.md`), ...texts.map((n) => `正文/第${n}章 题.md`));
        const missing = (ns: number[]) => {
          if (ns.length < 2) return [];
          const low = Math.min(...ns);
          const high = Math.max(...ns);
          return Array.from({ length: high - low + 1 }, (_, i) => low + i).filter((n) => !ns.includes(n));
        };
        expect(chapterGaps(list)).toEqual({ outline: missing(outlines), text: missing(texts) });
      }),
      { numRuns: 1000 },
    );
  });
});

describe('volumeChapterRange', () => {
  it.each([
    ['本卷章号范围：第 11—20 章', [11, 20]],
    ['本卷章号范围: 1-1001', [1, 1001]],
    ['本卷章号范围 ： 第 1 至 30 章', [1, 30]],
    ['# 卷一\n\n- 本卷章号范围\n：\u3000第\n5 ～ 9章', [5, 9]],
    ['本卷章号范围:3~3', [3, 3]],
    ['本卷章号范围：2–4', [2, 4]],
    ['本卷章号范围: 1-1002', null],
    ['本卷章号范围: 0-5', null],
    ['本卷章号范围: 20-10', null],
    ['本卷章号范围：１-５', null],
    ['本卷章号范围 1-5', null],
    ['本卷章号范围：1-5\n本卷章号范围：1-5', null],
    ['没有范围', null],
  ])('%j gives %j', (markdown, range) => {
    expect(volumeChapterRange(markdown)).toEqual(range);
  });
});

describe('deleteRedoEligibility', () => {
  const volumeText = (range: string) => volume('卷纲/第1卷.md', `# 卷一\n本卷章号范围 ： ${range}`);
  it.each<[string, string, OutlineFile[], string]>([
    ['a theme beside 总纲.md alone', '主题.md', files('主题.md', '总纲.md'), '主题不是最下游：总纲已存在，先删除重做总纲'],
    ['a theme beside character cards and the style', '主题.md', files('主题.md', '人物/主角.md', '文风.md'), ''],
    ['an outline beside 卷纲/笔记.md', '总纲.md', files('总纲.md', '卷纲/笔记.md'), '已有下游产物（卷纲），总纲不是最下游，先处理下游才能删除重做'],
    ['an outline beside 正文/第3章/草稿.md', '总纲.md', files('总纲.md', '正文/第3章/草稿.md'), ''],
    [
      'an outline beside volumes and texts',
      '总纲.md',
      files('总纲.md', '正文/第1章.md', '卷纲/第1卷.md'),
      '已有下游产物（卷纲、正文），总纲不是最下游，先处理下游才能删除重做',
    ],
    [
      'an outline beside all three',
      '总纲.md',
      files('总纲.md', '章纲/第1章.md', '正文/第1章.md', '卷纲/x.md'),
      '已有下游产物（卷纲、章纲、正文），总纲不是最下游，先处理下游才能删除重做',
    ],
    ['a volume of 1 至 30 with outlines 12 and 31', '卷纲/第1卷.md', [volumeText('第 1 至 30 章'), ...files('章纲/第12章.md', '章纲/第31章.md')], '该卷范围内仍有章纲（第 12-12 章），先删除重做这些章纲'],
    ['a volume of 1 至 30 with outlines 31 and 32', '卷纲/第1卷.md', [volumeText('第 1 至 30 章'), ...files('章纲/第31章.md', '章纲/第32章.md')], ''],
    ['a volume with outlines 3, 9 and 5 inside', '卷纲/第1卷.md', [volumeText('1-10'), ...files('章纲/第9章.md', '章纲/第3章.md', '章纲/第5章.md')], '该卷范围内仍有章纲（第 3-9 章），先删除重做这些章纲'],
    ['a volume without a range and no chapter outline', '卷纲/第1卷.md', [volumeText('不详')], ''],
    [
      'a volume without a range and a far chapter outline',
      '卷纲/第1卷.md',
      [volumeText('不详'), ...files('章纲/第900章.md')],
      '无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷',
    ],
    [
      'a volume missing from the list',
      '卷纲/第2卷.md',
      files('章纲/第1章.md'),
      '无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷',
    ],
    ['a chapter outline beside its titled text', '章纲/第5章.md', files('章纲/第5章.md', '正文/第5章 风起.md'), '第 5 章正文仍在，先删除重做该章正文'],
    ['a chapter outline beside its zero-padded text', '章纲/第5章.md', files('章纲/第5章.md', '正文/第05章.md'), '第 5 章正文仍在，先删除重做该章正文'],
    ['a chapter outline beside a draft in a folder', '章纲/第5章.md', files('章纲/第5章.md', '正文/第5章/草稿.md'), ''],
    ['a chapter outline beside another chapter\'s text', '章纲/第5章.md', files('章纲/第5章.md', '正文/第6章.md'), ''],
    ['a text, whatever follows', '正文/第5章.md', files('正文/第5章.md', '正文/第6章.md'), ''],
    ['the style', '文风.md', files('文风.md', '总纲.md'), ''],
    ['a character card', '人物/主角.md', files('人物/主角.md', '正文/第1章.md'), ''],
  ])('%s', (_name, rel, list, reason) => {
    expect(deleteRedoEligibility(rel, list)).toEqual({ eligible: reason === '', reason });
  });
});

describe('chapterGaps', () => {
  it.each<[string, string[], number[], number[]]>([
    ['outlines 1, 2, 5', ['章纲/第1章.md', '章纲/第2章.md', '章纲/第5章.md'], [3, 4], []],
    ['one outline', ['章纲/第4章.md'], [], []],
    ['3 and 3', ['章纲/第3章.md', '章纲/第03章.md'], [], []],
    ['texts and outlines apart', ['章纲/第1章.md', '正文/第2章.md', '正文/第4章 尾声.md', '章纲/第2章.md'], [], [3]],
    ['unsorted texts', ['正文/第9章.md', '正文/第6章.md', '正文/第7章.md'], [], [8]],
  ])('%s', (_name, rels, outline, text) => {
    expect(chapterGaps(files(...rels))).toEqual({ outline, text });
  });

  it('a stray far-off number lists a bounded number of gaps instead of walking to it', () => {
    const gaps = chapterGaps(files('章纲/第1章.md', '章纲/第99999999999章.md'));
    expect(gaps.outline.length).toBe(10_000);
    expect(gaps.outline[0]).toBe(2);
  });
});

describe('path names', () => {
  it.each([
    ['卷纲/第2卷.md', '卷纲/第2卷'],
    ['主题.md', '主题'],
    ['总纲.md.bak', '总纲.md.bak'],
    ['a.md.md', 'a.md'],
  ])('artifactDisplayName %s is %s', (rel, name) => {
    expect(artifactDisplayName(rel)).toBe(name);
  });

  it.each([
    ['人物/主角.md', '主角', true],
    ['人物/组/甲.md', '组/甲', true],
    ['主角.md', '主角', false],
    ['人物卡/甲.md', '人物卡/甲', false],
  ])('characterDisplayName %s is %s; a character path: %s', (rel, name, character) => {
    expect(characterDisplayName(rel)).toBe(name);
    expect(isCharacterRel(rel)).toBe(character);
  });

  it.each([
    ['正文/第3章.md', 3],
    ['正文/第012章 序.md', 12],
    ['正文/第3章/草稿.md', 3],
    ['正文/第三章.md', null],
    ['章纲/第3章.md', null],
  ])('chapterNumberOfText %s is %j', (rel, n) => {
    expect(chapterNumberOfText(rel)).toBe(n);
  });
});

it('正文/第3章/草稿.md: no kind, chapter 3 for the editor, the text stage done, and listed in the text group', () => {
  const rel = '正文/第3章/草稿.md';
  const groups = groupArtifacts(files(rel));
  expect({
    kind: artifactKind(rel),
    chapter: chapterNumberOfText(rel),
    textDone: isStageDone(4, [rel]),
    sidebar: groups.find((g) => g.id === 'text')?.rels,
  }).toEqual({ kind: null, chapter: 3, textDone: true, sidebar: [rel] });
});
