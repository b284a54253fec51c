import { expect, test } from 'vitest';
import { externalAddress, keyLabel, onMac, platformWords } from './platform';

test.each([
  ['https://example.org/a?b=1', 'https://example.org/a?b=1'],
  ['http://example.org', 'http://example.org/'],
  ['HTTPS://EXAMPLE.ORG/', 'https://example.org/'],
  ['file:///etc/passwd', null],
  ['javascript:alert(1)', null],
  ['quelma://app/index.html', null],
  ['ftp://example.org/', null],
  ['/relative/path', null],
  ['', null],
])('external address %s', (address, opened) => {
  expect(externalAddress(address)).toBe(opened);
});

test('platform words and key labels', () => {
  expect(onMac('MacIntel')).toBe(true);
  expect(onMac('Linux x86_64')).toBe(false);
  expect(platformWords(false)).toEqual({ computer: 'this computer', reveal: 'Show in Files', multiClick: 'Ctrl-click' });
  expect(platformWords(true).reveal).toBe('Show in Finder');
  expect(keyLabel('1', false)).toBe('Ctrl+1');
  expect(keyLabel('1', true)).toBe('⌘1');
});
