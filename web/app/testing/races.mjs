// `npm run races -- --runs N --seed S`: the race test, longer and with a seed of the caller's (a fresh one
// without --seed). fast-check prints the seed and the shrunk order of a failure; the seed is printed here too.
import { spawnSync } from 'node:child_process';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && args[at + 1] !== undefined ? args[at + 1] : fallback;
};
const runs = option('runs', '200');
const seed = option('seed', String(Math.floor(Math.random() * 2 ** 31)));
console.log(`races: ${runs} runs, seed ${seed}`);
const started = Date.now();
const result = spawnSync(process.execPath, ['node_modules/vitest/vitest.mjs', 'run', 'app/races.test.tsx'], {
  stdio: 'inherit',
  env: { ...process.env, RACES_RUNS: runs, RACES_SEED: seed },
});
console.log(`races: seed ${seed}, ${runs} runs, ${result.status === 0 ? 'passed' : 'FAILED'} in ${Math.round((Date.now() - started) / 1000)} s`);
process.exit(result.status ?? 1);
