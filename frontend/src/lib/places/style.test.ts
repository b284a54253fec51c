import { describe, expect, it } from 'vitest';
import type { VectorSourceSpecification } from 'maplibre-gl';
import type { MapStatus } from '../types';
import { deepestZoom } from './places';
import { mapStyle } from './style';

const stored = (maxzoom: unknown) => ({ tiles: 9, maxzoom }) as unknown as MapStatus;

describe('the map style', () => {
  // A map downloaded from an archive that ends at zoom 8 must say so, or every closer view asks
  // for tiles that were never there and draws nothing.
  it.each([
    ['an archive that ends at zoom 8', stored(8), 8],
    ['the planned depth', stored(13), 13],
    ['zoom 0 only', stored(0), 0],
    ['no status yet', null, 13],
    ['a status without the depth', stored(undefined), 13],
    ['a depth that is no zoom', stored(8.5), 13],
    ['a negative depth', stored(-1), 13],
    ['a depth as text', stored('8'), 13],
  ])('takes its source depth from %s', (_, status, want) => {
    for (const mode of ['light', 'dark'] as const) {
      const source = mapStyle(mode, deepestZoom(status)).sources.protomaps as VectorSourceSpecification;
      expect(source.maxzoom).toBe(want);
      expect(source.tiles).toEqual(['qm://maptile/{z}/{x}/{y}.pbf']);
    }
  });

  it('leaves the shields out and draws the flavour of the mode', () => {
    const light = mapStyle('light');
    const dark = mapStyle('dark');
    expect((light.sources.protomaps as VectorSourceSpecification).maxzoom).toBe(13);
    expect(light.layers.some((l) => l.id === 'roads_shields')).toBe(false);
    expect(light.layers.length).toBeGreaterThan(10);
    expect(JSON.stringify(light.layers)).not.toBe(JSON.stringify(dark.layers));
  });
});
