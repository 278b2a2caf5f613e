import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const here = dirname(fileURLToPath(import.meta.url));

// MiSans in the three weights the stylesheet uses. The package ships each weight split into unicode-range
// subsets with its own weight numbers; the faces are declared again under ours, pointing at its WOFF2 files.
const fontWeights: Array<[file: string, weight: number]> = [
  ['Regular', 400],
  ['Medium', 500],
  ['Semibold', 650],
];

export function miSansFaces(css: string, weight: number, fontDir: string): string {
  const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
  return faces
    .map((face) =>
      face
        .replace(/font-weight:\s*\d+/, `font-weight:${weight}`)
        .replace(/url\('([^']+)'\)/, (_all, file: string) => `url('${fontDir}/${file}')`),
    )
    .join('\n');
}

function miSans(): Plugin {
  const id = 'virtual:misans.css';
  const outDir = join(here, 'node_modules', '.quelt-fonts');
  const outFile = join(outDir, 'misans.css');
  return {
    name: 'quelt-misans',
    enforce: 'pre',
    resolveId(source) {
      if (source !== id) return null;
      const lib = join(here, 'node_modules', 'misans', 'lib', 'Normal');
      const css = fontWeights
        .map(([file, weight]) =>
          miSansFaces(readFileSync(join(lib, `MiSans-${file}.min.css`), 'utf8'), weight, '../misans/lib/Normal'),
        )
        .join('\n');
      mkdirSync(outDir, { recursive: true });
      writeFileSync(outFile, css);
      return outFile;
    },
  };
}

export default defineConfig({
  plugins: [miSans(), react(), tailwindcss()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and icons stay files of their own: the host serves each from its embedded table.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./vitest.setup.ts'],
    css: false,
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules', 'dist'],
    // The page tests mount the whole page; a loaded machine (several builds at once) needs the headroom.
    testTimeout: 20000,
  },
});
