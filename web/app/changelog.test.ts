import { describe, expect, it } from 'vitest';
import { parseChangelog } from './changelog';

describe('parseChangelog', () => {
  it.each([
    ['a JSON array of texts, blanks and empties kept', JSON.stringify(['修复', '', '  新增  ']), ['修复', '', '  新增  ']],
    ['an empty JSON array', '[]', []],
    ['plain text with CRLF and blank lines', '修复\r\n\r\n  新增 \n\n', ['修复', '新增']],
    ['a JSON array holding a number, split as text', '[1,"a"]', ['[1,"a"]']],
    ['a JSON object, split as text', '{"a":1}', ['{"a":1}']],
    ['a JSON string, split as text', '"x"', ['"x"']],
    ['an empty body', '', []],
    ['no body', undefined, []],
    ['only blank lines', ' \n\t\n', []],
  ])('%s', (_name, body, lines) => {
    expect(parseChangelog(body)).toEqual(lines);
  });
});
