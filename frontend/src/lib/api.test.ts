import { afterEach, describe, expect, it } from 'vitest';
import { call } from './api';
import { errorText, type QuelmaShell } from './bridge';
import { on } from './events';

// The shell's bridge cannot run under Node: a stand-in with the same contract.
function installShell(answer: (method: string, args: unknown[]) => Promise<unknown>) {
  const listeners = new Map<string, Set<(v: unknown) => void>>();
  const fake = {
    call: (method: string, ...args: unknown[]) => answer(method, args),
    on(name: string, listener: (v: unknown) => void) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(listener);
      return () => listeners.get(name)!.delete(listener);
    },
    window: {} as QuelmaShell['window'],
    mediaBase: async () => 'http://127.0.0.1:1/t',
  };
  (globalThis as { window?: unknown }).window = { quelmaShell: fake };
  return (name: string, value: unknown) => listeners.get(name)?.forEach((l) => l(value));
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('errorText', () => {
  it.each([
    ['plain text', 'choose a folder first', 'choose a folder first'],
    ['an Error', new Error('unknown method Nope'), 'unknown method Nope'],
    ['an object with a message', { message: 'context canceled' }, 'context canceled'],
    ['anything else', 42, '42'],
  ])('%s', (_, err, want) => expect(errorText(err)).toBe(want));
});

describe('call', () => {
  it('passes positional arguments and resolves with the result', async () => {
    installShell(async (method, args) => ({ method, args }));
    await expect(call('StartScan', '/photos', { scope: 'folder' })).resolves.toEqual({
      method: 'StartScan',
      args: ['/photos', { scope: 'folder' }],
    });
  });

  it('rejects with the error text whatever the bridge rejected with', async () => {
    installShell(async () => {
      throw new Error('that tag name is too long');
    });
    await expect(call('CreateTag', 'x')).rejects.toBe('that tag name is too long');
  });

  it('rejects outside the desktop shell', async () => {
    await expect(call('Jobs')).rejects.toBe('the desktop shell is not available');
  });
});

describe('on', () => {
  it('delivers values until the subscription ends', () => {
    const emit = installShell(async () => null);
    const seen: string[] = [];
    const stop = on('menu', (command) => seen.push(command));
    emit('menu', 'search');
    emit('tags:changed', undefined);
    stop();
    emit('menu', 'back');
    expect(seen).toEqual(['search']);
  });

  it('does nothing outside the desktop shell', () => {
    expect(() => on('menu', () => {})()).not.toThrow();
  });
});
