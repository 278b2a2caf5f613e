import { useEffect } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { setUnauthorizedHandler } from '../core/client';

const pagesWithoutGuard = new Set(['/login', '/register']);

/** Turns any 401 answer into a move to the sign-in page, except while signing in or registering. */
export function AuthGuard() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    setUnauthorizedHandler(() => {
      if (!pagesWithoutGuard.has(pathname)) navigate('/login', { replace: true });
    });
    return () => setUnauthorizedHandler(null);
  }, [pathname, navigate]);
  return null;
}
