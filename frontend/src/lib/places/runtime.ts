// The page's map runtime, shared by the places screen and the viewer's small map: the map
// library's worker started from the source the page carries (nothing is loaded from the network),
// the `qm` protocol that answers the map's requests from the page's own origin, and the style.
import * as maplibregl from 'maplibre-gl';
import workerSource from 'maplibre-gl/dist/maplibre-gl-worker.mjs?raw';
import 'maplibre-gl/dist/maplibre-gl.css';
import { layers, namedFlavor } from '@protomaps/basemaps';
import { emptyAnswer, qmPath } from './places';

export { maplibregl };

let started = false;

/** Sets up the worker and the `qm` protocol, once per page. */
export function ensureMapRuntime(): void {
  if (started) return;
  started = true;
  maplibregl.setWorkerUrl(URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' })));
  maplibregl.addProtocol('qm', async (params, abort) => {
    const answer = await fetch(qmPath(params.url), { signal: abort.signal });
    const json = params.type === 'json';
    if (emptyAnswer(answer.status, answer.headers.get('content-type'))) {
      return { data: json ? {} : new ArrayBuffer(0) };
    }
    if (!answer.ok) throw new Error(`${params.url}: ${answer.status}`);
    return { data: json ? await answer.json() : await answer.arrayBuffer() };
  });
}

/** The map style for the current mode, built fresh each time. */
export function mapStyle(mode: 'light' | 'dark'): maplibregl.StyleSpecification {
  return {
    version: 8,
    glyphs: 'qm://map/fonts/{fontstack}/{range}.pbf',
    sprite: 'qm://map/sprites/dark',
    sources: {
      protomaps: {
        type: 'vector',
        tiles: ['qm://maptile/{z}/{x}/{y}.pbf'],
        maxzoom: 13,
        attribution:
          '<a href="https://openstreetmap.org/copyright">© OpenStreetMap</a> <a href="https://protomaps.com">Protomaps</a>',
      },
    },
    layers: layers('protomaps', namedFlavor(mode), { lang: 'en' }).filter(
      (l) => l.id !== 'roads_shields',
    ) as maplibregl.LayerSpecification[],
  };
}

/** The current value of one of the page's colour variables. */
export function colour(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}
