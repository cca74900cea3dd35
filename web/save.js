// Saving a file where the user chooses: the program shows its save dialog and answers a token for
// the chosen place, the page binds the blob: URL of the content to that token, and only then
// starts the download, which the program lets through to that place alone.

import { invoke } from './ipc.js';

const REVOKE_AFTER_MS = 60_000;

// Resolves true once the download was started, false when the user cancelled; rejects with the
// program's error text. `content` is a Blob or a function that resolves to one.
export async function saveAs(name, content) {
  const token = await invoke('choose_download_destination', { name });
  if (token === null) return false;
  let url = null;
  let clicked = false;
  try {
    const blob = typeof content === 'function' ? await content() : content;
    url = URL.createObjectURL(blob);
    await invoke('register_download_destination', { token, blobUrl: url });
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    clicked = true;
    return true;
  } finally {
    if (!clicked) invoke('release_download_destination', { token }).catch(() => {});
    if (url) setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
  }
}
