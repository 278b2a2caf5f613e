import type { ComponentProps } from 'react';
import { Toaster as Sonner } from 'sonner';
import { useDocumentTheme } from './useDocumentTheme';

type ToasterProps = ComponentProps<typeof Sonner>;

/**
 * The one toast host; every part of the front end raises its messages through `toasts.ts` (sonner's toast). It sits at
 * the top: the composer's send and stop buttons are at the bottom in every layout, and an error toast lying over
 * them for its whole life would take the very click that sends again.
 */
export function Toaster(props: ToasterProps) {
  const theme = useDocumentTheme();
  return (
    <Sonner
      theme={theme}
      position="top-center"
      className="toaster group"
      richColors
      toastOptions={{
        classNames: {
          toast:
            'group toast group-[.toaster]:bg-background group-[.toaster]:text-foreground group-[.toaster]:border-border group-[.toaster]:shadow-lg',
          description: 'group-[.toast]:text-muted-foreground',
        },
      }}
      {...props}
    />
  );
}
