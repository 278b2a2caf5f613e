import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// MiSans in the three weights the stylesheet uses (main.tsx imports the package's three files). The package
// ships each weight split into unicode-range subsets with its own weight numbers; as each file is loaded its
// faces are declared again under ours. The URLs stay relative to the package's own folder.
const fontWeights: Record<string, number> = { Regular: 400, Medium: 500, Semibold: 650 };
const miSansFile = /[\\/]misans[\\/]lib[\\/]Normal[\\/]MiSans-(\w+)\.min\.css$/;

export function miSansFaces(css: string, weight: number): string {
  const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
  return faces.map((face) => face.replace(/font-weight:\s*\d+/, `font-weight:${weight}`)).join('\n');
}

function miSans(): Plugin {
  return {
    name: 'quelt-misans',
    // Before Vite's own CSS handling, which then resolves the font files beside the package's stylesheet.
    enforce: 'pre',
    transform(code, id) {
      const file = miSansFile.exec(id.split('?')[0]);
      const weight = file ? fontWeights[file[1]] : undefined;
      if (weight === undefined) return null;
      return { code: miSansFaces(code, weight), map: null };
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
    // Hooks that import the whole page afresh (vi.resetModules) need the same.
    hookTimeout: 20000,
    // `vitest bench` runs the pipeline's path and the conversation's streaming benchmarks; the engine's figures have their own config.
    benchmark: { include: ['pipeline/**/*.bench.ts', 'conversation/**/*.bench.ts'] },
  },
});
