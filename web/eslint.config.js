import js from '@eslint/js';
import globals from 'globals';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// The front end opens no connection of its own: every request goes through the host.
const noOwnConnections = [
  { name: 'fetch', message: 'Call the service through web/shell (apiFetch); the host performs every request.' },
  { name: 'XMLHttpRequest', message: 'The front end opens no connection of its own.' },
  { name: 'EventSource', message: 'Streams arrive from the host as events (listen).' },
  { name: 'WebSocket', message: 'The front end opens no connection of its own.' },
];
const connectionMembers = ['fetch', 'XMLHttpRequest', 'EventSource', 'WebSocket'].flatMap((property) =>
  ['window', 'globalThis', 'self'].map((object) => ({
    object,
    property,
    message: 'The front end opens no connection of its own.',
  })),
);

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'no-restricted-globals': ['error', ...noOwnConnections],
      'no-restricted-properties': ['error', ...connectionMembers],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
);
