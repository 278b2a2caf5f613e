import { Component, type ReactNode } from 'react';

interface RenderBoundaryProps {
  /** The short message shown in place of what failed to render. */
  fallback: string;
  /** A new value renders the children again (a message that changed may render now). */
  resetKey?: unknown;
  children: ReactNode;
}

interface RenderBoundaryState {
  failed: boolean;
  resetKey: unknown;
}

/**
 * Catches what throws while its children render and shows `fallback` in their place, so one message, card or
 * file the page cannot draw never empties the window around it.
 */
export class RenderBoundary extends Component<RenderBoundaryProps, RenderBoundaryState> {
  state: RenderBoundaryState = { failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(): Partial<RenderBoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: RenderBoundaryProps, state: RenderBoundaryState): Partial<RenderBoundaryState> | null {
    return Object.is(props.resetKey, state.resetKey) ? null : { failed: false, resetKey: props.resetKey };
  }

  componentDidCatch(error: unknown) {
    // The error's own text only: the content that failed may be long and is the user's.
    console.error(`render failed: ${error instanceof Error ? `${error.name}: ${error.message}` : String(error)}`);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <p className="render-failed" role="alert">
        {this.props.fallback}
      </p>
    );
  }
}
