import { invoke } from './bridge';

// Desktop notifications go through the page's Notification object, which the host's notification script
// supplies inside the window; only the "default" permission state asks the host directly.

export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification !== 'undefined' && Notification.permission !== 'default') {
    return Notification.permission === 'granted';
  }
  return Boolean(await invoke<boolean | null>('plugin:notification|is_permission_granted'));
}

export async function requestPermission(): Promise<NotificationPermission> {
  return Notification.requestPermission();
}

export function sendNotification(options: { title: string; body?: string }): void {
  new Notification(options.title, { body: options.body });
}
