// Builds the engine probe for the end-to-end tests into one classic script (tests/e2e/run passes --outDir).
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

export default defineConfig({
  publicDir: false,
  // The stores' libraries read the mode from here; the window has no process object.
  define: { 'process.env.NODE_ENV': JSON.stringify('production') },
  build: {
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: fileURLToPath(new URL('./probe.ts', import.meta.url)),
      formats: ['iife'],
      name: 'queltEngineProbe',
      fileName: () => 'engine-probe.js',
    },
  },
});
