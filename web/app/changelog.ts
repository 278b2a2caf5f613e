/**
 * The lines of an update's release notes: a JSON array of texts is taken as it is (blanks and empty texts
 * included); any other body is split at line feeds, each piece trimmed, empty pieces dropped.
 */
export function parseChangelog(body: string | null | undefined): string[] {
  if (!body) return [];
  try {
    const parsed: unknown = JSON.parse(body);
    if (Array.isArray(parsed) && parsed.every((item) => typeof item === 'string')) return parsed as string[];
  } catch {
    // plain text
  }
  return body
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}
