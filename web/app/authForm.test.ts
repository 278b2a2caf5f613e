import { describe, expect, it } from 'vitest';
import { loginReady, registerValid } from './authForm';

describe('loginReady', () => {
  it.each([
    ['alice', 'pw', true],
    ['  alice  ', ' ', true],
    ['   ', 'pw', false],
    ['\u3000\n', 'pw', false],
    ['alice', '', false],
  ])('user %j with password %j: %s', (username, password, ready) => {
    expect(loginReady(username, password)).toBe(ready);
  });
});

describe('registerValid', () => {
  const base = { code: 'INVITE', username: 'alice', password: 'secret', confirm: 'secret' };
  it.each([
    ['a complete form', {}, true],
    ['a code of only spaces', { code: '   ' }, false],
    ['a code of full-width spaces', { code: '\u3000\u3000' }, false],
    ['one Latin letter followed by blanks', { username: 'a   ' }, false],
    ['two Chinese characters', { username: '张三' }, true],
    ['one emoji (two code units)', { username: '😀' }, true],
    ['a name of two letters within spaces', { username: ' ab ' }, true],
    ['a password of six spaces', { password: '      ', confirm: '      ' }, true],
    ['a password of five characters', { password: '12345', confirm: '12345' }, false],
    ['a confirmation differing by a trailing space', { confirm: 'secret ' }, false],
    ['an empty confirmation', { confirm: '' }, false],
  ])('%s is valid: %s', (_name, change, valid) => {
    expect(registerValid({ ...base, ...change })).toBe(valid);
  });
});
