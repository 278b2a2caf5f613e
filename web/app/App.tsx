import { lazy, Suspense, useEffect, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { AuthGuard } from './AuthGuard';
import { LoginPage } from './LoginPage';
import { RegisterPage } from './RegisterPage';
import { Toaster } from '../core/Toaster';
import { UpdateBanner } from './UpdateBanner';

// The main page (Markdown, engine, pipeline, conversation) and the settings page are chunks of their own: the
// sign-in pages draw without waiting for them, and they load while those pages draw.
// Outlives the account: code, not state.
let mainPageModule: typeof import('./MainPage') | null = null;
export const loadMainPage = () =>
  import('./MainPage').then((m) => {
    mainPageModule = m;
    return m;
  });
const loadSettingsPage = () => import('./SettingsPage');
const LazyMainPage = lazy(() => loadMainPage().then((m) => ({ default: m.MainPage })));
const SettingsPage = lazy(() => loadSettingsPage().then((m) => ({ default: m.SettingsPage })));

// Once its chunk is here the main page is drawn at once: through the lazy one, a page that suspended first waits
// for the reveal's throttle (300 ms after the empty fallback was drawn). Chosen once, so it never remounts.
function MainRoute() {
  const [Page] = useState(() => mainPageModule?.MainPage ?? LazyMainPage);
  return <Page />;
}

export function AppRoutes() {
  // Fetched once the first page has drawn, so the main page is ready by the time a sign-in succeeds. Only a head
  // start: a reload or close during the fetch rejects it, which is no error; a page drawn later imports its chunk
  // itself, and a failure then shows there.
  useEffect(() => {
    const timer = setTimeout(() => {
      loadMainPage().catch(() => undefined);
      loadSettingsPage().catch(() => undefined);
    }, 0);
    return () => clearTimeout(timer);
  }, []);
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/" element={<MainRoute />} />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </Suspense>
  );
}

/** The frame around every page: the guard, the update banner, the pages, the toast host. */
export function App() {
  return (
    <BrowserRouter>
      <AuthGuard />
      <UpdateBanner />
      <AppRoutes />
      <Toaster />
    </BrowserRouter>
  );
}
