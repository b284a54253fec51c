// The page's map style, shared by the places screen and the viewer's small map. Kept apart from the
// map runtime so that it can be built without a browser.
import type { LayerSpecification, StyleSpecification } from 'maplibre-gl';
import { layers, namedFlavor } from '@protomaps/basemaps';
import { defaultMaxZoom } from './places';

/**
 * The map style for the current mode, built fresh each time. `maxzoom` is the deepest zoom the
 * stored map holds: closer views enlarge those tiles instead of asking for tiles that do not exist.
 */
export function mapStyle(mode: 'light' | 'dark', maxzoom = defaultMaxZoom): StyleSpecification {
  return {
    version: 8,
    glyphs: 'qm://map/fonts/{fontstack}/{range}.pbf',
    sprite: 'qm://map/sprites/dark',
    sources: {
      protomaps: {
        type: 'vector',
        tiles: ['qm://maptile/{z}/{x}/{y}.pbf'],
        maxzoom,
        attribution:
          '<a href="https://openstreetmap.org/copyright">© OpenStreetMap</a> <a href="https://protomaps.com">Protomaps</a>',
      },
    },
    layers: layers('protomaps', namedFlavor(mode), { lang: 'en' }).filter(
      (l) => l.id !== 'roads_shields',
    ) as LayerSpecification[],
  };
}
