// @vitest-environment node
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { build, type Rollup } from 'vite';
import { describe, expect, it } from 'vitest';
import { miSansFaces } from './vite.config';

describe('MiSans faces', () => {
  it('re-declares every subset under our weight, keeping its file and range', () => {
    const css =
      "/*[5]*/@font-face{font-family:MiSans;font-style:normal;font-weight:330;font-display:swap;src: url('MiSans-Regular.5.woff2') format('woff2');unicode-range:U+ff03-ff04;}" +
      "/*[6]*/@font-face{font-family:MiSans;font-style:normal;font-weight:330;font-display:swap;src: url('MiSans-Regular.6.woff2') format('woff2');unicode-range:U+f92c;}";
    const faces = miSansFaces(css, 400).split('\n');
    expect(faces).toHaveLength(2);
    expect(faces[1]).toContain('font-weight:400;');
    expect(faces[1]).not.toContain('330');
    expect(faces[1]).toContain("url('MiSans-Regular.6.woff2')");
    expect(faces[1]).toContain('unicode-range:U+f92c');
    expect(faces[1]).toContain('font-display:swap');
  });

  it('a build emits the three weights with their font files and writes nothing into node_modules', async () => {
    const scratch = join(__dirname, 'node_modules', '.quelt-fonts');
    rmSync(scratch, { recursive: true, force: true });
    const output = (await build({ root: __dirname, logLevel: 'silent', build: { write: false } })) as Rollup.RollupOutput;
    const files = output.output;
    const css = files.filter((f) => f.fileName.endsWith('.css')).map((f) => (f as Rollup.OutputAsset).source).join('');
    for (const weight of [400, 500, 650]) expect(css).toContain(`font-weight:${weight}`);
    expect(css).not.toMatch(/font-weight:330/);
    expect(files.some((f) => /MiSans-Semibold\.\d+-.*\.woff2$/.test(f.fileName))).toBe(true);
    expect(existsSync(scratch)).toBe(false);
  }, 120_000);
});
