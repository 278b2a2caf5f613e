import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy and waitFor give up after 1 s by default: on a loaded machine a page mount alone can take longer, and the
// tests' own limit (20 s) is the one that should end a wait.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  // A test file of the build tooling runs without a document.
  if (typeof document === 'undefined') return;
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('style');
});
