import type { OutlineFile, PipelineState, WorkspaceBootstrap } from './types';

/** The active workspace's content as one bootstrap answer gives it, handed whole to the content store. */
export interface ContentSnapshot {
  workspaceId: string;
  storylineMarkdown: string;
  storylineEntries: unknown[];
  storylinePanorama: unknown[];
  storylineRhythm: unknown;
  storylineFormat: string;
  activeStorylineFilename: string;
  worldviewMarkdown: string;
  characters: Array<{ filename: string; [key: string]: unknown }>;
  activeCharacterFilename: string;
  objects: Array<{ filename: string; [key: string]: unknown }>;
  activeObjectFilename: string;
  outlineKind: string;
  outlinePipeline: PipelineState | null;
  outlineFiles: OutlineFile[];
  activeOutlineRel: string;
}

// The service may leave any part out or send it empty; an empty text, zero or false counts as absent too.
function or<T>(value: unknown, fallback: T): T {
  if (value === undefined || value === null || value === '' || value === 0 || value === false) return fallback;
  return value as T;
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function firstText(items: unknown[], key: string): string {
  const first = items[0] as Record<string, unknown> | undefined;
  const value = first && typeof first === 'object' ? first[key] : undefined;
  return typeof value === 'string' ? value : '';
}

export function buildContentSnapshot(workspaceId: string, answer: WorkspaceBootstrap | null | undefined): ContentSnapshot {
  const storyline = (answer?.storyline ?? {}) as Partial<Record<string, unknown>>;
  const worldview = (answer?.worldview ?? {}) as Partial<Record<string, unknown>>;
  const characters = list<{ filename: string }>(answer?.characters?.characters);
  const objects = list<{ filename: string }>(answer?.objects?.objects);
  const outline = (answer?.outline ?? {}) as Partial<Record<string, unknown>>;
  const outlineFiles = list<OutlineFile>(outline.files);
  return {
    workspaceId,
    storylineMarkdown: or(storyline.index_markdown, ''),
    storylineEntries: list(storyline.entries),
    storylinePanorama: list(storyline.panorama),
    storylineRhythm: storyline.rhythm ?? null,
    storylineFormat: or(storyline.format, 'v2'),
    activeStorylineFilename: '',
    worldviewMarkdown: or(worldview.markdown, ''),
    characters,
    activeCharacterFilename: firstText(characters, 'filename'),
    objects,
    activeObjectFilename: firstText(objects, 'filename'),
    outlineKind: or(outline.kind, 'pipeline'),
    outlinePipeline: (outline.pipeline ?? null) as PipelineState | null,
    outlineFiles,
    activeOutlineRel: firstText(outlineFiles, 'rel'),
  };
}
