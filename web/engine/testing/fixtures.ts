// The stand-in service's scripted runs, for Vitest and the benchmarks: the same files the service plays.
import type { Fixture } from '../../../tests/service/lib/script.mjs';

const files = import.meta.glob<Fixture>('../../../tests/service/runs/*.json', { eager: true, import: 'default' });

export const fixtures: Record<string, Fixture> = Object.fromEntries(Object.values(files).map((f) => [f.name, f]));

export const fixtureNames = Object.keys(fixtures).sort();
