import { useEffect } from 'react';
import { Link } from 'react-router';
import { fetchCurrentUser } from './api';
import { FontSizeControl } from './FontSizeControl';

// The settings page's frame until the account pages land: asks who is signed in (a 401 leads to the sign-in
// page through the guard) and offers the interface font size.
export function BareSettingsPage() {
  useEffect(() => {
    void fetchCurrentUser();
  }, []);
  return (
    <div className="settings-page">
      <div className="settings-container">
        <header className="settings-header">
          <h1 className="settings-title">设置</h1>
          <Link to="/" className="settings-back">
            返回工作区
          </Link>
        </header>
        <section className="settings-card">
          <div className="settings-rows">
            <div className="settings-row">
              <div className="settings-row-info">
                <strong>界面字号</strong>
              </div>
              <FontSizeControl />
            </div>
          </div>
        </section>
      </div>
    </div>
  );
}
