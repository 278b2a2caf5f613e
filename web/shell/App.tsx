import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { AuthGuard } from './AuthGuard';
import { BareLoginPage } from './BareLoginPage';
import { BareMainPage } from './BareMainPage';
import { BareRegisterPage } from './BareRegisterPage';
import { BareSettingsPage } from './BareSettingsPage';
import { Toaster } from './Toaster';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<BareMainPage />} />
      <Route path="/login" element={<BareLoginPage />} />
      <Route path="/register" element={<BareRegisterPage />} />
      <Route path="/settings" element={<BareSettingsPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

/** The frame around every page: the guard, the pages, the toast host. */
export function App() {
  return (
    <BrowserRouter>
      <AuthGuard />
      <AppRoutes />
      <Toaster />
    </BrowserRouter>
  );
}
