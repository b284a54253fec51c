import { layers, type EscapeHandler, type LayerHandle } from './layers';

/**
 * Makes the calling component a layer while `open()` is true (always, without it): Escape then
 * reaches `escape` when this layer is the topmost. Returns whether it is the topmost now.
 */
export function useLayer(escape: EscapeHandler, open: () => boolean = () => true): () => boolean {
  let handle: LayerHandle | null = null;
  $effect(() => {
    if (!open()) return;
    const h = layers.open(escape);
    handle = h;
    return () => {
      h.remove();
      if (handle === h) handle = null;
    };
  });
  return () => !!handle?.isTop();
}
