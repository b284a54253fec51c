// Clustering of the located photos for one whole zoom level of the map: the points are put on a
// grid of squares the cluster radius wide, in the map's own pixels at that zoom, and each square
// with more than one photo becomes one cluster at its photos' mean position. A hundred thousand
// photos cluster in milliseconds on the page, and the map is handed only what it draws.
import type { Marker } from './places';

/** The map's pixels per world width at zoom 0. */
const worldPixels = 512;

export interface ClusterOptions {
  /** The width of a grid square in pixels. */
  radius: number;
  /** Above this zoom every photo is its own point. */
  maxZoom: number;
}

export interface ClusterFeature {
  type: 'Feature';
  geometry: { type: 'Point'; coordinates: [number, number] };
  properties:
    | { id: number }
    | { cluster: true; cluster_id: number; point_count: number; point_count_abbreviated: string };
}

/** "999", "1.2k", "15k", "1.5M": the count as a cluster shows it. */
export function abbreviated(count: number): string {
  if (count >= 1e6) return `${Math.round(count / 1e5) / 10}M`;
  if (count >= 1e4) return `${Math.round(count / 1e3)}k`;
  if (count >= 1e3) return `${Math.round(count / 1e2) / 10}k`;
  return String(count);
}

export class PointClusters {
  private readonly x: Float64Array;
  private readonly y: Float64Array;
  private readonly lon: Float64Array;
  private readonly lat: Float64Array;
  private readonly ids: Float64Array;
  /** The last clustering: zoom, and the members of each cluster by its id. */
  private members = new Map<number, number[]>();
  private zoom = -1;

  constructor(
    markers: readonly Marker[],
    private readonly options: ClusterOptions = { radius: 44, maxZoom: 16 },
  ) {
    const n = markers.length;
    this.x = new Float64Array(n);
    this.y = new Float64Array(n);
    this.lon = new Float64Array(n);
    this.lat = new Float64Array(n);
    this.ids = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const [id, lat, lon] = markers[i];
      this.ids[i] = id;
      this.lat[i] = lat;
      this.lon[i] = lon;
      // Web Mercator in 0..1, clamped where the map ends.
      const sin = Math.min(Math.max(Math.sin((lat * Math.PI) / 180), -0.9999), 0.9999);
      this.x[i] = lon / 360 + 0.5;
      this.y[i] = 0.5 - (0.25 * Math.log((1 + sin) / (1 - sin))) / Math.PI;
    }
  }

  get size(): number {
    return this.ids.length;
  }

  /** The photos by grid square at zoom z: of `which`, or of every photo. */
  private squares(z: number, which: readonly number[] | null): Map<number, number[]> {
    const cells = (worldPixels * 2 ** z) / this.options.radius;
    const columns = Math.ceil(cells) + 1;
    const out = new Map<number, number[]>();
    const n = which ? which.length : this.size;
    for (let k = 0; k < n; k++) {
      const i = which ? which[k] : k;
      const key = Math.floor(this.y[i] * cells) * columns + Math.floor(this.x[i] * cells);
      const list = out.get(key);
      if (list) list.push(i);
      else out.set(key, [i]);
    }
    return out;
  }

  /** The points and clusters the map draws at `zoom` (its integer part counts). */
  features(zoom: number): ClusterFeature[] {
    const z = Math.max(0, Math.floor(zoom));
    const out: ClusterFeature[] = [];
    this.members = new Map();
    this.zoom = z;
    const groups = z > this.options.maxZoom ? singles(this.size) : this.squares(z, null).values();
    let next = 1;
    for (const list of groups) {
      if (list.length === 1) {
        const i = list[0];
        out.push({ type: 'Feature', geometry: { type: 'Point', coordinates: [this.lon[i], this.lat[i]] }, properties: { id: this.ids[i] } });
        continue;
      }
      let lon = 0;
      let lat = 0;
      for (const i of list) {
        lon += this.lon[i];
        lat += this.lat[i];
      }
      const id = next++;
      this.members.set(id, list);
      out.push({
        type: 'Feature',
        geometry: { type: 'Point', coordinates: [lon / list.length, lat / list.length] },
        properties: { cluster: true, cluster_id: id, point_count: list.length, point_count_abbreviated: abbreviated(list.length) },
      });
    }
    return out;
  }

  /** The zoom at which a cluster of the last clustering breaks apart (maxZoom + 1 at most). */
  expansionZoom(clusterId: number): number {
    const list = this.members.get(clusterId);
    if (!list) return this.zoom + 1;
    for (let z = this.zoom + 1; z <= this.options.maxZoom; z++) {
      if (this.squares(z, list).size > 1) return z;
    }
    return this.options.maxZoom + 1;
  }
}

function* singles(n: number): Generator<number[]> {
  for (let i = 0; i < n; i++) yield [i];
}
