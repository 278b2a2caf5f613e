import type { ReactNode } from 'react';

export interface DashboardLayoutProps {
  topBar?: ReactNode;
  sidebar?: ReactNode;
  rail?: ReactNode;
  children?: ReactNode;
}

/** The frame of the main page: the top bar over the sidebar, the main section and the floating rail. */
export function DashboardLayout({ topBar, sidebar, rail, children }: DashboardLayoutProps) {
  return (
    <main className="dashboard-shell">
      {topBar}
      <div className="dashboard-body">
        {sidebar}
        <section className="dashboard-main">{children}</section>
        {rail}
      </div>
    </main>
  );
}

export function TopBar() {
  return (
    <header className="dashboard-topbar">
      <div className="brand">
        <img className="brand-mark" src="/favicon-256.png" alt="" />
        <span>
          <strong>枢砾</strong>
          <small>AI writing workspace</small>
        </span>
      </div>
    </header>
  );
}
