// @vitest-environment node
import fc from 'fast-check';
import { seededRandom } from '../../tests/fixtures/long-chapter.mjs';
import { cutUnits } from '../core/textCut';
import {
  GramIndex,
  collapseText,
  collapseWhitespace,
  locateSpan,
  plainPositions,
  prepareSearch,
  previewText,
  withoutWhitespace,
} from './anchorText';

describe('collapseWhitespace', () => {
  it.each([
    ['inner runs of any kind become one space', 'a \t\n\u3000b', 'a b', [0, 1, 5]],
    ['leading and trailing runs go', '\u3000\u3000正文 \n', '正文', [2, 3]],
    ['every listed whitespace counts', 'x\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\ufeff\v\fy', 'x y', [0, 1, 12]],
    ['a zero-width joiner is not whitespace', 'a\u200db', 'a\u200db', [0, 1, 2]],
    ['blank input gives nothing', ' \n\u3000 ', '', []],
  ])('%s', (_, input, text, map) => {
    const collapsed = collapseWhitespace(input);
    expect(collapsed.text).toBe(text);
    expect([...collapsed.map]).toEqual(map);
  });

  it('keeps surrogate pairs whole and maps both halves', () => {
    const collapsed = collapseWhitespace(' 𠀋 字');
    expect(collapsed.text).toBe('𠀋 字');
    expect([...collapsed.map]).toEqual([1, 2, 3, 4]);
  });

  it('drops every whitespace for the length test of a selection', () => {
    expect(withoutWhitespace(' 五个\n中文\u3000字 ')).toBe('五个中文字');
  });
});

describe('the indexed search finds what the plain search finds', () => {
  it('on random texts over small alphabets, overlaps and short needles included', () => {
    const random = seededRandom(7);
    for (let round = 0; round < 300; round++) {
      const alphabet = ['ab', 'ab ', '哈哈嘿', 'a𠀋b', 'xyz'][round % 5];
      const length = 1 + Math.floor(random() * 600);
      const chars = [...alphabet];
      let text = '';
      while (text.length < length) text += chars[Math.floor(random() * chars.length)];
      const index = new GramIndex(text);
      for (let probe = 0; probe < 20; probe++) {
        const from = Math.floor(random() * text.length);
        const needle = random() < 0.2 ? 'q' + text.slice(from, from + 5) : text.slice(from, from + 1 + Math.floor(random() * 12));
        const plain = plainPositions(text, needle);
        expect(index.positionsOf(needle), `${JSON.stringify(text)} / ${JSON.stringify(needle)}`).toEqual(plain);
        expect(index.indexOf(needle)).toBe(plain[0] ?? -1);
      }
    }
  });

  it('finds "哈哈" in "哈哈哈" twice', () => {
    expect(new GramIndex('哈哈哈').positionsOf('哈哈')).toEqual([0, 1]);
    expect(new GramIndex('哈哈哈哈哈').positionsOf('哈哈哈哈')).toEqual([0, 1]);
  });
});

describe('locateSpan on a flattened text', () => {
  const flat = '第一段：雨夜。\n\n\u3000\u3000他推开门，雨夜很长。\n他推开门，风停了。';
  const at = (quote: string, before = '', after = '', indexed = false) => {
    const span = locateSpan(prepareSearch(flat, indexed), { quote, context_before: before, context_after: after });
    return span && { from: span.from, text: flat.slice(span.from, span.to) };
  };

  it.each([false, true])('takes the occurrence whose context matches (indexed: %s)', (indexed) => {
    const second = flat.lastIndexOf('他推开门');
    expect(at('他推开门', '雨夜很长。\n', '，风停了', indexed)).toEqual({ from: second, text: '他推开门' });
    // The context ends in a line feed and the quote begins a line: the collapsed window holds a space there.
    expect(at('他推开门', '第一段：雨夜。\n\n', '', indexed)?.from).toBe(flat.indexOf('他推开门'));
    // Neither context found any more: the first occurrence.
    expect(at('他推开门', '早就不是这样', '也不是', indexed)?.from).toBe(flat.indexOf('他推开门'));
  });

  it('a quote found once is taken whatever its context says', () => {
    expect(at('风停了', '完全不同的前文', '完全不同的后文')?.text).toBe('风停了');
  });

  it('matches whitespace loosely but only where both sides have some', () => {
    expect(at('雨夜。  他推开门')?.text).toBe('雨夜。\n\n\u3000\u3000他推开门');
    expect(at('雨夜很长。他推开门')?.text).toBeUndefined();
    expect(at(' \n ')).toBeNull();
  });
});

describe('anchoring any text (property)', () => {
  // Few letters, so quotes recur; whitespace of every kind the collapse knows, and a character outside the BMP.
  const text = fc
    .array(fc.constantFrom('雨', '夜', '他', 'a', 'b', '𠀋', ' ', '\n', '\u3000', '\t', '\u00a0', '。'), { maxLength: 120 })
    .map((units) => units.join(''));

  it('the collapsed text, its map and the map-free collapse agree', () => {
    fc.assert(
      fc.property(text, (input) => {
        const { text: collapsed, map } = collapseWhitespace(input);
        expect(collapsed).toBe(collapseText(input));
        for (let i = 0; i < collapsed.length; i++) {
          if (i > 0) expect(map[i]).toBeGreaterThan(map[i - 1]);
          if (collapsed[i] === ' ') expect(withoutWhitespace(input[map[i]])).toBe('');
          else expect(input[map[i]]).toBe(collapsed[i]);
        }
      }),
      { numRuns: 2000 },
    );
  });

  it('a quote cut from the text, its whitespace written otherwise, is found where its words are, indexed or not', () => {
    fc.assert(
      fc.property(text, fc.nat(), fc.nat(), fc.nat(40), (flat, a, b, contextLength) => {
        const from = a % (flat.length + 1);
        const to = from + (b % (flat.length - from + 1));
        const quote = flat.slice(from, to).replace(/[ \n\t\u3000\u00a0]+/g, '\n ');
        const annotation = { quote, context_before: flat.slice(Math.max(0, from - contextLength), from), context_after: flat.slice(to, to + contextLength) };
        const plain = locateSpan(prepareSearch(flat, false), annotation);
        expect(locateSpan(prepareSearch(flat, true), annotation)).toEqual(plain);
        if (collapseText(quote) === '') {
          expect(plain).toBeNull();
          return;
        }
        expect(plain).not.toBeNull();
        expect(collapseText(flat.slice(plain!.from, plain!.to))).toBe(collapseText(quote));
      }),
      { numRuns: 2000 },
    );
  });

  it('a cut never ends inside a surrogate pair and never runs past its bound', () => {
    fc.assert(
      fc.property(text, fc.nat(130), (input, max) => {
        const cut = cutUnits(input, max);
        expect(input.startsWith(cut)).toBe(true);
        expect(cut.length).toBeLessThanOrEqual(max);
        expect(cut.length).toBeGreaterThanOrEqual(Math.min(input.length, max) - 1);
        expect(/[\ud800-\udbff]$/.test(cut)).toBe(false);
      }),
      { numRuns: 2000 },
    );
  });
});

describe('cuts and previews', () => {
  it.each([
    ['a cut inside a surrogate pair drops the dangling half', 'ab𠀋cd', 3, 'ab'],
    ['a cut after a pair keeps it', 'ab𠀋cd', 4, 'ab𠀋'],
    ['a short text stays whole', 'ab', 5, 'ab'],
    ['an emoji at the cut', '😀😀😀', 5, '😀😀'],
  ])('%s', (_, text, max, cut) => {
    expect(cutUnits(text, max)).toBe(cut);
  });

  it('a preview makes each whitespace run one space, is not trimmed, and never shows half a character', () => {
    expect(previewText('\u3000\u3000雨夜，\n\n他推开门', 60)).toBe(' 雨夜， 他推开门');
    const long = '字'.repeat(59) + '𠀋' + '尾';
    expect(previewText(long, 60)).toBe('字'.repeat(59));
    expect(previewText(long, 61)).toBe('字'.repeat(59) + '𠀋');
  });
});

it.each([' a \n\u3000b ', '\u3000\u3000', '', 'x', ' 𠀋\u00a0\ufeff字\n'])('collapseText(%j) is the text of collapseWhitespace', (input) => {
  expect(collapseText(input)).toBe(collapseWhitespace(input).text);
});
