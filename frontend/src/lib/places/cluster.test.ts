import { describe, expect, it } from 'vitest';
import { abbreviated, PointClusters } from './cluster';
import type { Marker } from './places';

const counts = (c: PointClusters, zoom: number) =>
  c
    .features(zoom)
    .map((f) => ('point_count' in f.properties ? f.properties.point_count : 1))
    .sort((a, b) => b - a);

describe('point clusters', () => {
  // Three photos a street apart in Vienna, one in Lisbon, one on the 180th meridian.
  const markers: Marker[] = [
    [1, 48.2082, 16.3738],
    [2, 48.2091, 16.3712],
    [3, 48.2065, 16.3761],
    [4, 38.7223, -9.1393],
    [5, -17.5, 180],
  ];

  it.each([
    ['the world', 1, [3, 1, 1]],
    ['a continent', 5, [3, 1, 1]],
    ['above the clustering zooms', 17, [1, 1, 1, 1, 1]],
  ])('at the zoom of %s', (_, zoom, want) => expect(counts(new PointClusters(markers), zoom as number)).toEqual(want));

  it('every photo is counted once at every zoom, and closer zooms only split clusters', () => {
    const c = new PointClusters(markers);
    let before = 0;
    for (let z = 0; z <= 18; z++) {
      const got = counts(c, z);
      expect(got.reduce((a, b) => a + b, 0)).toBe(markers.length);
      expect(got.length).toBeGreaterThanOrEqual(before);
      before = got.length;
    }
  });

  it('a cluster sits at its photos mean position and names its count', () => {
    const c = new PointClusters(markers);
    const cluster = c.features(3).find((f) => 'cluster' in f.properties)!;
    expect(cluster.geometry.coordinates[0]).toBeCloseTo((16.3738 + 16.3712 + 16.3761) / 3, 9);
    expect(cluster.geometry.coordinates[1]).toBeCloseTo((48.2082 + 48.2091 + 48.2065) / 3, 9);
    expect(cluster.properties).toMatchObject({ cluster: true, point_count: 3, point_count_abbreviated: '3' });
  });

  it('single photos keep their id and exact place', () => {
    const single = new PointClusters(markers).features(3).find((f) => 'id' in f.properties && f.properties.id === 4);
    expect(single?.geometry.coordinates).toEqual([-9.1393, 38.7223]);
  });

  it('a cluster breaks apart at its expansion zoom, not before', () => {
    const c = new PointClusters(markers);
    const id = (c.features(4).find((f) => 'cluster' in f.properties)!.properties as { cluster_id: number }).cluster_id;
    const z = c.expansionZoom(id);
    expect(z).toBeGreaterThan(4);
    expect(counts(new PointClusters(markers), z - 1)[0]).toBe(3);
    expect(counts(new PointClusters(markers), z)[0]).toBeLessThan(3);
  });

  it('photos at one spot stay together up to the last clustering zoom', () => {
    const same: Marker[] = [
      [1, 10, 10],
      [2, 10, 10],
    ];
    const c = new PointClusters(same);
    const id = (c.features(2).find((f) => 'cluster' in f.properties)!.properties as { cluster_id: number }).cluster_id;
    expect(c.expansionZoom(id)).toBe(17);
  });

  it('no photos give no features, and poles and the map edge stay finite', () => {
    expect(new PointClusters([]).features(3)).toEqual([]);
    const edge = new PointClusters([
      [1, 90, -180],
      [2, -90, 180],
    ]).features(0);
    expect(edge.length).toBeGreaterThan(0);
    for (const f of edge) expect(f.geometry.coordinates.every(Number.isFinite)).toBe(true);
  });

  it.each([
    [7, '7'],
    [999, '999'],
    [1234, '1.2k'],
    [15_400, '15k'],
    [1_540_000, '1.5M'],
  ])('%d reads %s', (n, want) => expect(abbreviated(n)).toBe(want));
});
