// The page's map runtime, shared by the places screen and the viewer's small map: the map
// library's worker started from the source the page carries (nothing is loaded from the network),
// the `qm` protocol that answers the map's requests from the page's own origin, and the style.
import * as maplibregl from 'maplibre-gl';
import workerSource from 'maplibre-gl/dist/maplibre-gl-worker.mjs?raw';
import 'maplibre-gl/dist/maplibre-gl.css';
import { emptyAnswer, qmPath } from './places';

export { maplibregl };
export { mapStyle } from './style';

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

/** The current value of one of the page's colour variables. */
export function colour(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}
