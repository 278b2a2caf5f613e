import { lazy, Suspense, useEffect } from 'react';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { AuthGuard } from './AuthGuard';
import { LoginPage } from './LoginPage';
import { RegisterPage } from './RegisterPage';
import { Toaster } from '../core/Toaster';
import { UpdateBanner } from './UpdateBanner';

// The main page (Markdown, engine, pipeline, conversation) and the settings page are chunks of their own: the
// sign-in pages draw without waiting for them, and they load while those pages draw.
const loadMainPage = () => import('./MainPage');
const loadSettingsPage = () => import('./SettingsPage');
const MainPage = lazy(() => loadMainPage().then((m) => ({ default: m.MainPage })));
const SettingsPage = lazy(() => loadSettingsPage().then((m) => ({ default: m.SettingsPage })));

export function AppRoutes() {
  // Fetched once the first page has drawn, so the main page is ready by the time a sign-in succeeds.
  useEffect(() => {
    const timer = setTimeout(() => {
      void loadMainPage();
      void loadSettingsPage();
    }, 0);
    return () => clearTimeout(timer);
  }, []);
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/" element={<MainPage />} />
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
