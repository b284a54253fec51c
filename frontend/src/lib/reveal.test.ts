import { afterEach, describe, expect, it } from 'vitest';
import * as api from './api';
import type { QuelmaShell } from './bridge';
import { revealed, revealFolderFailed, revealPhotoFailed } from './reveal';

// The shell's bridge cannot run under Node: a stand-in that answers RevealInFinder as told.
function installShell(answer: (args: unknown[]) => Promise<unknown>) {
  const fake: Partial<QuelmaShell> = {
    call: (method: string, ...args: unknown[]) =>
      method === 'RevealInFinder' || method === 'RevealFolder' ? answer(args) : Promise.reject(`unexpected ${method}`),
  };
  (globalThis as { window?: unknown }).window = { quelmaShell: fake };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('Show in Files', () => {
  it('shows nothing when the file manager was asked', async () => {
    const asked: unknown[] = [];
    installShell(async (args) => {
      asked.push(...args);
      return null;
    });
    await expect(revealed(() => api.RevealInFinder(7), revealPhotoFailed)).resolves.toBeNull();
    expect(asked).toEqual([7]);
  });

  it.each([
    [
      'an opener that gave up',
      'could not show /home/ann/Pictures/IMG 1.jpg in the file manager: the opener exited with status 3 (no application or file manager to open it was found)',
    ],
    [
      'no opener at all',
      'could not show /home/ann/Pictures/IMG 1.jpg in the file manager: no file opener is installed (exec: "xdg-open": executable file not found in $PATH)',
    ],
    ['a photo gone from the library', 'no rows in result set'],
  ])('shows the fixed sentence with the error of %s', async (_, error) => {
    installShell(async () => {
      throw new Error(error);
    });
    await expect(revealed(() => api.RevealInFinder(7), revealPhotoFailed)).resolves.toEqual({
      message: 'Couldn’t show this photo in the file manager.',
      detail: error,
    });
  });

  it('says which folder of the Scans screen could not be shown', async () => {
    const error = 'could not open /home/ann/Pictures: the opener exited with status 4 (the application failed)';
    installShell(async () => {
      throw error;
    });
    await expect(revealed(() => api.RevealFolder('/home/ann/Pictures'), revealFolderFailed)).resolves.toEqual({
      message: 'Couldn’t show this folder in the file manager.',
      detail: error,
    });
  });
});
