import './pipeline.css';

/** The floating progress panel of the active book. Until it lands it is an empty box with its title. */
export function WorkRail() {
  return (
    <aside className="work-rail" aria-label="作品" data-placeholder="work rail">
      <div className="work-rail-head">
        <span className="work-rail-title">作品</span>
      </div>
      <div className="work-rail-body">
        <p className="placeholder-note">创作进度将在后续版本接入。</p>
      </div>
    </aside>
  );
}
