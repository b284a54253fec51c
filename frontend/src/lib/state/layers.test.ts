import { describe, expect, it } from 'vitest';
import { LayerStack } from './layers';

function escape(init: { key?: string; prevented?: boolean } = {}) {
  const e = {
    key: init.key ?? 'Escape',
    defaultPrevented: init.prevented ?? false,
    stopped: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
    stopPropagation() {
      this.stopped = true;
    },
  };
  return e as unknown as KeyboardEvent & { stopped: boolean };
}

describe('Escape and the layers over the page', () => {
  it('closes the topmost layer only: a dialog over the viewer, then the viewer', () => {
    const stack = new LayerStack();
    const closed: string[] = [];
    const viewer = stack.open(() => void closed.push('viewer'));
    const dialog = stack.open(() => {
      closed.push('dialog');
      dialog.remove();
    });
    expect(viewer.isTop()).toBe(false);
    expect(dialog.isTop()).toBe(true);

    const first = escape();
    stack.onKey(first);
    expect(closed).toEqual(['dialog']);
    expect(first.defaultPrevented && first.stopped).toBe(true);
    expect(viewer.isTop()).toBe(true);

    stack.onKey(escape());
    expect(closed).toEqual(['dialog', 'viewer']);
  });

  it('a layer that declines leaves the key to the web view and passes it to no layer below', () => {
    const stack = new LayerStack();
    const closed: string[] = [];
    stack.open(() => void closed.push('viewer'));
    stack.open(() => false); // a video in full screen
    const e = escape();
    stack.onKey(e);
    expect(closed).toEqual([]);
    expect(e.defaultPrevented).toBe(false);
  });

  it.each([
    ['another key', { key: 'Enter' }],
    ['an Escape a field already used to close its suggestions', { prevented: true }],
  ])('ignores %s', (_, init) => {
    const stack = new LayerStack();
    let closed = 0;
    stack.open(() => void closed++);
    stack.onKey(escape(init));
    expect(closed).toBe(0);
  });

  it('removing a layer that is not on top keeps the order of the others', () => {
    const stack = new LayerStack();
    const closed: string[] = [];
    const a = stack.open(() => void closed.push('a'));
    const b = stack.open(() => void closed.push('b'));
    stack.open(() => void closed.push('c')).remove();
    a.remove();
    a.remove();
    expect(stack.depth).toBe(1);
    expect(b.isTop()).toBe(true);
    stack.onKey(escape());
    expect(closed).toEqual(['b']);
    expect(new LayerStack().depth).toBe(0);
  });
});
