// File names on Linux are bytes. A byte of a name that is not UTF-8 reaches the page as a lone
// low surrogate, U+DC00 plus the byte (see app/base/path_text.h), and goes back to the program
// the same way, so paths are kept and handed back exactly as they arrive. Only their display
// needs care: the browser would draw such a code unit as U+FFFD, and two folders differing in
// that byte alone would look the same.

// A low surrogate standing for a byte: one that does not finish a surrogate pair.
const escapedByte = /(?<![\uD800-\uDBFF])[\uDC80-\uDCFF]/g;

const hex = (byte: number) => byte.toString(16).toUpperCase();

/** A path or file name as it is shown: each byte that is not UTF-8 as a visible "\xE9". */
export function displayPath(path: string): string {
  return path.replace(escapedByte, (unit) => `\\x${hex(unit.charCodeAt(0) - 0xdc00)}`);
}
