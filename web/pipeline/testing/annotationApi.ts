import { vi } from 'vitest';

/** Stand-ins for the annotation calls of core/api, for tests that mock that module with them. */
export const annotationApi = {
  fetchAnnotations: vi.fn(),
  createAnnotation: vi.fn(),
  updateAnnotation: vi.fn(),
  deleteAnnotation: vi.fn(),
  clearAnnotations: vi.fn(),
  dispatchAnnotations: vi.fn(),
};
