// The interface font in the stylesheet's three weights; the build renumbers their faces (vite.config.ts).
import 'misans/lib/Normal/MiSans-Regular.min.css';
import 'misans/lib/Normal/MiSans-Medium.min.css';
import 'misans/lib/Normal/MiSans-Semibold.min.css';
import '../assets/app.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App, loadMainPage } from './App';
import { RenderBoundary } from '../core/RenderBoundary';

// At "/" nothing is drawn before the main page: its chunk is loaded first and the page then draws at once (it
// still applies the theme before its sign-in check; the chunk asks the service nothing). Asked for once the
// document has loaded, so the chunk and its stylesheet do not hold the load event back.
const loaded = () =>
  document.readyState === 'complete'
    ? Promise.resolve()
    : new Promise<void>((resolve) => addEventListener('load', () => resolve(), { once: true }));
const ready = location.pathname === '/' ? loaded().then(loadMainPage).catch(() => undefined) : Promise.resolve();

void ready.then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RenderBoundary fallback="页面出错，无法显示。请关闭后重新打开枢砾。">
        <App />
      </RenderBoundary>
    </StrictMode>,
  ),
);
