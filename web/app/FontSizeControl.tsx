import { useState } from 'react';
import { cn } from '../core/cn';
import { applyUiFontSize, readUiFontSize, saveUiFontSize, uiFontSizeOptions } from './uiFontSize';

export function FontSizeControl() {
  const [choice, setChoice] = useState(readUiFontSize);
  return (
    <div role="group" aria-label="界面字号" className="ui-font-size-control">
      <span className="ui-font-size-label">字号</span>
      <div className="ui-font-size-options">
        {uiFontSizeOptions.map((option) => (
          <button
            key={option.value}
            type="button"
            className={cn('ui-font-size-option', choice === option.value && 'active')}
            aria-pressed={choice === option.value}
            onClick={() => {
              setChoice(option.value);
              applyUiFontSize(option.value);
              saveUiFontSize(option.value);
            }}
          >
            {option.label}
          </button>
        ))}
      </div>
    </div>
  );
}
