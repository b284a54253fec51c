// The places screen's rules without the map: the download banner, sizes, the points as GeoJSON,
// their bounds and which of them a view holds, the area a click on a point filters to, and the
// answers of the page's `qm` map protocol.
import type { MapArea, MapPlan, MapsProgress, MapStatus } from '../types';

/** The deepest zoom of a stored map that does not say its own: as deep as the download plans. */
export const defaultMaxZoom = 13;

/** The deepest zoom the stored map holds, as its status says; the planned depth when it says nothing usable. */
export function deepestZoom(status: MapStatus | null): number {
  const z = status?.maxzoom;
  return typeof z === 'number' && Number.isInteger(z) && z >= 0 && z <= 22 ? z : defaultMaxZoom;
}

/** A located photo from App.MapPhotos: id, latitude, longitude. */
export type Marker = [number, number, number];

/** A map size: gigabytes with one decimal from 1,000,000,000 bytes, else megabytes, at least 0.1. */
export function mapSize(bytes: number): string {
  const b = Math.max(0, bytes || 0);
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  return `${Math.max(0.1, Math.round(b / 1e5) / 10).toFixed(1)} MB`;
}

/** "1 area", "3 areas". */
export function areaCount(n: number): string {
  return n === 1 ? '1 area' : `${n} areas`;
}

/** Percent of the tiles stored, rounded; 0 while nothing is to fetch. */
export function percentDone(p: MapsProgress): number {
  return p.tiles > 0 ? Math.round((p.done / p.tiles) * 100) : 0;
}

export type Banner =
  | { kind: 'progress'; text: string; percent: number }
  | { kind: 'empty'; text: string }
  | { kind: 'stored'; text: string };

/** The download banner, in its order of precedence: a running download, no map yet, the stored map. */
export function banner(status: MapStatus | null, last: MapsProgress | null, computer: string): Banner {
  if (last && (last.state === 'planning' || last.state === 'downloading')) {
    const percent = percentDone(last);
    const text =
      last.state === 'planning'
        ? 'Working out which map tiles to fetch'
        : `Downloading maps · ${percent}% · ${mapSize(last.bytes)}`;
    return { kind: 'progress', text, percent: last.state === 'planning' ? 0 : percent };
  }
  if (!status || status.tiles === 0) {
    return { kind: 'empty', text: 'The map is not downloaded yet; photos show on a blank background.' };
  }
  return {
    kind: 'stored',
    text: `Map for ${areaCount(status.areas.length)} · ${mapSize(status.bytes)} on ${computer}`,
  };
}

/** The progress shown on the screen: the event's newest record, else a running download's last one. */
export function shownProgress(status: MapStatus | null, event: MapsProgress | null): MapsProgress | null {
  if (event) return event;
  return status?.running ? status.last : null;
}

/** A progress record after which the stored map is read again and the style rebuilt. */
export function ended(p: MapsProgress): boolean {
  return p.state === 'done' || p.state === 'failed' || p.state === 'cancelled';
}

/**
 * The notice a progress record calls for: a failed download's sentence and error, except when
 * the person pressed "Stop" and the failure is only the request that the stop cut short.
 */
export function failureNotice(p: MapsProgress, stopped: boolean): { message: string; detail: string } | null {
  if (p.state !== 'failed') return null;
  if (stopped && (p.error ?? '').includes('context canceled')) return null;
  return { message: 'Couldn’t download maps. Please try again.', detail: p.error ?? '' };
}

/** What confirming a plan asks, or null when nothing is missing. */
export function confirmation(plan: MapPlan, computer: string): { question: string; note: string; button: string } | null {
  if (plan.tiles === 0) return null;
  const size = mapSize(plan.bytes);
  return {
    question: `Download maps for ${areaCount(plan.areas.length)} (${size})?`,
    note:
      `Map data comes once from OpenStreetMap via Protomaps and is kept on ${computer}; after that the map works offline. ` +
      `The map server only learns which areas of roughly 300 km to send, never where a photo was taken. Your photos never leave ${computer}.`,
    button: `Download ${size}`,
  };
}

/** [west, south, east, north] of the markers, or null without any. */
export function boundsOf(markers: readonly Marker[]): [number, number, number, number] | null {
  if (markers.length === 0) return null;
  let w = Infinity;
  let s = Infinity;
  let e = -Infinity;
  let n = -Infinity;
  for (const [, lat, lon] of markers) {
    if (lon < w) w = lon;
    if (lon > e) e = lon;
    if (lat < s) s = lat;
    if (lat > n) n = lat;
  }
  return [w, s, e, n];
}

/**
 * The view [west, south, east, north] as the library's area filter takes it: longitudes wrapped
 * into -180..180, so that a view across the 180th meridian has its east below its west (the
 * filter's form for such a box), and a view wider than the world spans every longitude.
 */
export function viewArea(view: readonly [number, number, number, number]): number[] {
  const [w, s, e, n] = view;
  const south = Math.max(-90, s);
  const north = Math.min(90, n);
  if (e - w >= 360) return [-180, south, 180, north];
  const wrap = (lon: number) => (lon >= -180 && lon <= 180 ? lon : ((((lon + 180) % 360) + 360) % 360) - 180);
  return [wrap(w), south, wrap(e), north];
}

/** How many markers lie in the area, as the library's area filter counts them. */
export function countInArea(markers: readonly Marker[], area: readonly number[]): number {
  const [w, s, e, n] = area;
  let count = 0;
  for (const [, lat, lon] of markers) {
    if (lat < s || lat > n) continue;
    if (e >= w ? lon >= w && lon <= e : lon >= w || lon <= e) count++;
  }
  return count;
}

/** The square area a click on one photo point filters the library to. */
export function pointArea(lon: number, lat: number): number[] {
  const d = 0.0005;
  return [lon - d, lat - d, lon + d, lat + d];
}

/** The path the page's origin serves for a `qm://` address: a tile under `/maptile/`, a map file under `/map/`. */
export function qmPath(address: string): string {
  return '/' + address.slice('qm://'.length);
}

/** Whether an answer to a map request counts as empty: no tile (204, 404) or a page for a path the page lacks. */
export function emptyAnswer(status: number, contentType: string | null): boolean {
  return status === 204 || status === 404 || (contentType ?? '').includes('text/html');
}

/** Whether a position lies inside one of the downloaded areas (edges included). */
export function inAreas(lat: number, lon: number, areas: readonly MapArea[]): boolean {
  return areas.some((a) => a.w <= lon && lon <= a.e && a.s <= lat && lat <= a.n);
}
