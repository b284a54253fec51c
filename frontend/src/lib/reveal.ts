// "Show in Files" for a photo or a folder. The desktop may have no file manager, or its opener
// may fail: the person then learns it, with the path and the reason under "Technical details",
// instead of a button that silently does nothing.
import { errorText } from './bridge';

/** A failed call as the page shows it: the fixed sentence and the call's error text. */
export interface Notice {
  message: string;
  detail: string;
}

export const revealPhotoFailed = 'Couldn’t show this photo in the file manager.';
export const revealFolderFailed = 'Couldn’t show this folder in the file manager.';

/** Runs a reveal call: null when the file manager was asked, else the notice to show. */
export async function revealed(call: () => Promise<unknown>, message: string): Promise<Notice | null> {
  try {
    await call();
    return null;
  } catch (e) {
    return { message, detail: errorText(e) };
  }
}
