import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { registeredOperations } from './src/lib/operations.ts';

// The operations the program built from this tree serves: the page offers no control for others.
const bindings = fileURLToPath(new URL('../app/service/bindings.cpp', import.meta.url));
const boundOperations = registeredOperations(readFileSync(bindings, 'utf8'));

export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  define: {
    __BOUND_OPERATIONS__: JSON.stringify(boundOperations),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The files are compiled into the program: no source maps, one predictable folder.
    sourcemap: false,
    assetsDir: 'assets',
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
