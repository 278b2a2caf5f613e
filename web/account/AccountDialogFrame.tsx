import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import type { ReactNode, RefObject } from 'react';
import './accountDialogs.css';

interface AccountDialogFrameProps {
  title: string;
  closeLabel: string;
  onClose: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
  placeholder: string;
  children: ReactNode;
}

/** The modal frame that the account dialogs share: a header with the title and a close button. */
export function AccountDialogFrame({ title, closeLabel, onClose, returnFocusRef, placeholder, children }: AccountDialogFrameProps) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="modal-overlay">
          <Dialog.Content
            className="modal-content writing-skills-dialog"
            aria-describedby={undefined}
            data-placeholder={placeholder}
            onCloseAutoFocus={(event) => {
              if (!returnFocusRef?.current) return;
              event.preventDefault();
              returnFocusRef.current.focus();
            }}
          >
            <div className="skill-dialog-head">
              <Dialog.Title className="modal-title">{title}</Dialog.Title>
              <Dialog.Close className="skill-dialog-close" aria-label={closeLabel}>
                <X size={16} aria-hidden="true" />
              </Dialog.Close>
            </div>
            {children}
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
