/** Where a cut of text at `end` falls: one unit earlier when it would split a surrogate pair. */
export function cutEnd(text: string, end: number): number {
  const code = text.charCodeAt(end - 1);
  return code >= 0xd800 && code <= 0xdbff ? end - 1 : end;
}

/** The first n UTF-16 units of text; a cut inside a surrogate pair drops the lone high half. */
export function cutUnits(text: string, n: number): string {
  return text.length <= n ? text : text.slice(0, cutEnd(text, n));
}
