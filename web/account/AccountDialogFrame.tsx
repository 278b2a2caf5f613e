import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import type { ReactNode, RefObject } from 'react';
import { cn } from '../core/cn';
import './accountDialogs.css';

interface AccountDialogFrameProps {
  title: ReactNode;
  description: ReactNode;
  closeLabel: string;
  closeIconSize?: number;
  /** Disables the close button. */
  busy: boolean;
  /** Escape, clicks outside and the close button are ignored while this holds (busy, or a dialog above it). */
  locked: boolean;
  onClose: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
  overlayClassName?: string;
  contentClassName?: string;
  children: ReactNode;
}

/** The modal frame the account dialogs share: a header with the title and a close button, then a description. */
export function AccountDialogFrame({
  title,
  description,
  closeLabel,
  closeIconSize = 16,
  busy,
  locked,
  onClose,
  returnFocusRef,
  overlayClassName,
  contentClassName = 'writing-skills-dialog',
  children,
}: AccountDialogFrameProps) {
  const ignoreWhileLocked = (event: Event) => {
    if (locked) event.preventDefault();
  };
  return (
    <Dialog.Root
      open
      onOpenChange={(open) => {
        if (!open && !locked) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className={cn('modal-overlay', overlayClassName)}>
          <Dialog.Content
            className={cn('modal-content', contentClassName)}
            onEscapeKeyDown={ignoreWhileLocked}
            onInteractOutside={ignoreWhileLocked}
            onCloseAutoFocus={(event) => {
              if (!returnFocusRef?.current) return;
              event.preventDefault();
              returnFocusRef.current.focus();
            }}
          >
            <div className="skill-dialog-head">
              <Dialog.Title className="modal-title">{title}</Dialog.Title>
              <Dialog.Close className="skill-dialog-close" aria-label={closeLabel} disabled={busy}>
                <X size={closeIconSize} aria-hidden="true" />
              </Dialog.Close>
            </div>
            <Dialog.Description className="writing-skills-hint">{description}</Dialog.Description>
            {children}
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
