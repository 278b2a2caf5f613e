import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { AuthGuard } from './AuthGuard';
import { MainPage } from './MainPage';
import { LoginPage } from './LoginPage';
import { RegisterPage } from './RegisterPage';
import { SettingsPage } from './SettingsPage';
import { Toaster } from '../core/Toaster';
import { UpdateBanner } from './UpdateBanner';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<MainPage />} />
      <Route path="/login" element={<LoginPage />} />
      <Route path="/register" element={<RegisterPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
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
