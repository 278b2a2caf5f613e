// `npm run races -- --runs N --seed S --jobs J`: the race test, longer and with a seed of the caller's (a fresh one
// without --seed), its runs shared out to J processes (RACES_SHARD). fast-check prints the seed and the shrunk order
// of a failure, with the path that replays it alone (RACES_SEED, RACES_PATH); the seed is printed here too.
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && args[at + 1] !== undefined ? args[at + 1] : fallback;
};
const runs = option('runs', '200');
const seed = option('seed', String(Math.floor(Math.random() * 2 ** 31)));
const jobs = Math.max(1, Number(option('jobs', '1')) || 1);
console.log(`races: ${runs} runs, seed ${seed}, ${jobs} process${jobs > 1 ? 'es' : ''}`);
const started = Date.now();
const codes = await Promise.all(
  Array.from({ length: jobs }, (_, shard) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, ['node_modules/vitest/vitest.mjs', 'run', 'app/races.test.tsx'], {
        stdio: 'inherit',
        env: { ...process.env, RACES_RUNS: runs, RACES_SEED: seed, RACES_SHARD: `${shard}/${jobs}` },
      });
      child.on('exit', (code) => resolve(code ?? 1));
    }),
  ),
);
const passed = codes.every((code) => code === 0);
console.log(`races: seed ${seed}, ${runs} runs, ${passed ? 'passed' : 'FAILED'} in ${Math.round((Date.now() - started) / 1000)} s`);
process.exit(passed ? 0 : 1);
