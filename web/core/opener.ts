import { invoke } from './bridge';

/** Opens an address with the desktop's default handler (the system browser for http and https). */
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}
