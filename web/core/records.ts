/** The entries of a listed answer that are records: the views read every entry's fields. Not a list: none. */
export function recordsOf<T>(list: unknown): T[] {
  return Array.isArray(list) ? list.filter((entry): entry is T => typeof entry === 'object' && entry !== null) : [];
}
