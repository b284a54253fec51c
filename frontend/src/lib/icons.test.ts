// Icons are drawn from the Lucide set as SVG. A symbol written as text in a template (an emoji,
// a dingbat, an arrow or a lone "×" on a button) depends on a font that has it, and a Linux
// desktop without an emoji font shows an empty box instead.
import { describe, expect, it } from 'vitest';

const components = import.meta.glob('./**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

// Emoji and pictographs, arrows, technical symbols, geometric shapes, dingbats and the other
// symbol blocks that fonts cover unevenly.
const symbolGlyph = /[\p{Extended_Pictographic}\u2190-\u21FF\u2300-\u23FF\u25A0-\u25FF\u2600-\u27BF\u2B00-\u2BFF]/u;
// A control whose whole content is one sign standing for an icon: ×, ✕, ‹, ›, −, +, ◆ ...
const loneSign = /<(button|a|span)\b[^>]*>\s*[^\p{L}\p{N}\s<>{}"'`.,:;!?()[\]#&/\\-]\s*<\/\1>/u;

/** The template of a component: its markup without the script and style blocks. */
function markup(source: string): string {
  return source.replace(/<script\b[\s\S]*?<\/script>/g, '').replace(/<style\b[\s\S]*?<\/style>/g, '');
}

describe('icons', () => {
  const files = Object.entries(components);

  it('finds the components', () => {
    expect(files.length).toBeGreaterThan(10);
  });

  it.each(files)('%s draws no icon as a font glyph', (_, source) => {
    const template = markup(source);
    const lines = template.split('\n');
    const offending = lines.filter((line) => symbolGlyph.test(line) || loneSign.test(line)).map((l) => l.trim());
    expect(offending).toEqual([]);
  });

  it.each([
    ['an emoji', '<span>👤</span>', true],
    ['a dingbat on a button', '<button>✕</button>', true],
    ['a lone times sign', '<button aria-label="Remove">×</button>', true],
    ['a text label', '<button>Close</button>', false],
    ['a size in text', '<p>{w} × {h}</p>', false],
    ['an SVG icon', '<button><X size={12} /></button>', false],
  ])('recognises %s', (_, line, flagged) => {
    expect(symbolGlyph.test(line) || loneSign.test(line)).toBe(flagged);
  });
});
