import { useSyncExternalStore } from 'react';

export type DocumentTheme = 'light' | 'dark';

function readDocumentTheme(): DocumentTheme {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

function watchDocumentTheme(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  return () => observer.disconnect();
}

/** The theme the root element shows, following every change of its data-theme attribute. */
export function useDocumentTheme(): DocumentTheme {
  return useSyncExternalStore(watchDocumentTheme, readDocumentTheme, () => 'light');
}
