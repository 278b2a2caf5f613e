import js from '@eslint/js';
import globals from 'globals';
import boundaries from 'eslint-plugin-boundaries';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// The front end opens no connection of its own: every request goes through the host.
const noOwnConnections = [
  { name: 'fetch', message: 'Call the service through web/core (apiFetch); the host performs every request.' },
  { name: 'XMLHttpRequest', message: 'The front end opens no connection of its own.' },
  { name: 'EventSource', message: 'Streams arrive from the host as events (listen).' },
  { name: 'WebSocket', message: 'The front end opens no connection of its own.' },
];
// The floors of the front end, bottom to top: a module imports its own floor and those below it, never one above;
// a lower floor that must reach a higher one declares a hook that app fills at start-up. Type-only imports
// count too. Tests and their helpers may cross floors.
const floors = ['core', 'account', 'engine', 'pipeline', 'conversation', 'app'];
const testFiles = ['**/*.test.{ts,tsx}', '**/testing/**', '**/*.bench.{ts,tsx}', '**/bench/**'];
const floorRules = {
  files: floors.map((floor) => `${floor}/**/*.{ts,tsx}`),
  ignores: testFiles,
  plugins: { boundaries },
  settings: {
    'boundaries/elements': [
      ...floors.map((floor) => ({ type: floor, pattern: floor })),
      { type: 'assets', pattern: 'assets' },
    ],
    'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js', '.mjs'] } },
  },
  rules: {
    'boundaries/dependencies': [
      'error',
      {
        default: 'disallow',
        policies: [
          ...floors.map((floor, level) => ({
            from: { element: { type: floor } },
            allow: { to: { element: { types: floors.slice(0, level + 1) } } },
          })),
          { from: { element: { type: 'app' } }, allow: { to: { element: { type: 'assets' } } } },
        ],
        message: 'The floors run one way: {{ from.element.type }} may not import {{ to.element.type }}.',
      },
    ],
  },
};

// Every toast goes through web/core/toasts.ts, which says nothing of work whose account has ended since.
const ownToasts = {
  files: floors.map((floor) => `${floor}/**/*.{ts,tsx}`),
  ignores: [...testFiles, 'core/toasts.ts'],
  rules: {
    'no-restricted-imports': [
      'error',
      {
        paths: [
          {
            name: 'sonner',
            importNames: ['toast'],
            message: "Say it through core/toasts (accountToasts, or pageToasts for what is no account's work).",
          },
        ],
      },
    ],
  },
};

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
  floorRules,
  ownToasts,
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
);
