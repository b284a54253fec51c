import { describe, expect, it } from 'vitest';
import type { MapPlan, MapsProgress, MapStatus } from '../types';
import {
  banner,
  boundsOf,
  confirmation,
  countInArea,
  emptyAnswer,
  failureNotice,
  inAreas,
  mapSize,
  pointArea,
  qmPath,
  shownProgress,
  viewArea,
  type Marker,
} from './places';

const progress = (state: MapsProgress['state'], tiles = 0, done = 0, bytes = 0): MapsProgress => ({ state, tiles, done, bytes });
const status = (tiles: number, bytes: number, areas = 1, running = false): MapStatus => ({
  tiles,
  bytes,
  areas: Array.from({ length: areas }, () => ({ w: 0, s: 0, e: 1, n: 1 })),
  source: 'x.pmtiles',
  running,
  last: progress('downloading', 10, 4, 400),
  maxzoom: 13,
});

describe('map sizes', () => {
  it.each([
    [0, '0.1 MB'],
    [30_000, '0.1 MB'],
    [150_000, '0.2 MB'],
    [12_340_000, '12.3 MB'],
    [999_949_999, '999.9 MB'],
    [1_000_000_000, '1.0 GB'],
    [2_460_000_000, '2.5 GB'],
  ])('%d bytes read %s', (bytes, want) => expect(mapSize(bytes)).toBe(want));
});

describe('the download banner', () => {
  it.each([
    ['planning wins over a stored map', status(5, 1e6), progress('planning'), 'progress', 'Working out which map tiles to fetch'],
    ['downloading shows the percent and bytes', null, progress('downloading', 8, 3, 2_500_000), 'progress', 'Downloading maps · 38% · 2.5 MB'],
    ['no tiles fetched yet', null, progress('downloading', 0, 0, 0), 'progress', 'Downloading maps · 0% · 0.1 MB'],
    ['no status yet', null, null, 'empty', 'The map is not downloaded yet; photos show on a blank background.'],
    ['an empty store after a cancelled download', status(0, 0, 0), progress('cancelled', 9, 0, 0), 'empty', 'The map is not downloaded yet; photos show on a blank background.'],
    ['one area', status(12, 3_000_000), progress('done'), 'stored', 'Map for 1 area · 3.0 MB on this computer'],
    ['several areas, a failed download', status(12, 2e9, 3), progress('failed'), 'stored', 'Map for 3 areas · 2.0 GB on this computer'],
  ])('%s', (_, s, p, kind, text) => {
    const b = banner(s, p, 'this computer');
    expect(b.kind).toBe(kind);
    expect(b.text).toBe(text);
  });

  it('a running download seen at opening shows its last record until events come', () => {
    expect(shownProgress(status(1, 1, 1, true), null)).toEqual(progress('downloading', 10, 4, 400));
    expect(shownProgress(status(1, 1, 1, false), null)).toBeNull();
    expect(shownProgress(status(1, 1, 1, true), progress('done'))).toEqual(progress('done'));
  });
});

describe('the notice of a failed download', () => {
  const failed = (error: string): MapsProgress => ({ ...progress('failed', 9, 3, 300), error });
  it.each([
    ['a failure', failed('map source: 500 Internal Server Error'), false, 'map source: 500 Internal Server Error'],
    ['a request cut short without Stop', failed('GET http://x/a.pmtiles: context canceled'), false, 'GET http://x/a.pmtiles: context canceled'],
    ['a request cut short by Stop', failed('GET http://x/a.pmtiles: context canceled'), true, null],
    ['another failure after Stop', failed('disk I/O error'), true, 'disk I/O error'],
    ['an ending that is no failure', progress('cancelled', 9, 3, 300), true, null],
  ])('%s', (_, p, stopped, detail) => {
    const notice = failureNotice(p, stopped);
    if (detail === null) expect(notice).toBeNull();
    else expect(notice).toEqual({ message: 'Couldn’t download maps. Please try again.', detail });
  });
});

describe('confirmation', () => {
  const plan = (tiles: number, bytes: number, areas: number): MapPlan => ({
    areas: Array.from({ length: areas }, () => ({ w: 0, s: 0, e: 1, n: 1 })),
    tiles,
    bytes,
    have: 0,
    source: 's',
    located: 3,
  });
  it('a plan with nothing missing asks nothing', () => expect(confirmation(plan(0, 0, 2), 'this Mac')).toBeNull());
  it('names the areas, the size and the computer', () => {
    const c = confirmation(plan(40, 45_600_000, 2), 'this computer');
    expect(c?.question).toBe('Download maps for 2 areas (45.6 MB)?');
    expect(c?.button).toBe('Download 45.6 MB');
    expect(c?.note).toBe(
      'Map data comes once from OpenStreetMap via Protomaps and is kept on this computer; after that the map works offline. ' +
        'The map server only learns which areas of roughly 300 km to send, never where a photo was taken. Your photos never leave this computer.',
    );
  });
});

describe('points', () => {
  const markers: Marker[] = [
    [1, 48.2, 16.3],
    [2, -33.9, 151.2],
    [3, 64.1, -21.9],
    [4, -17.5, -179.9],
  ];

  it('have bounds, none without points, a single point has a zero-size box', () => {
    expect(boundsOf(markers)).toEqual([-179.9, -33.9, 151.2, 64.1]);
    expect(boundsOf([])).toBeNull();
    expect(boundsOf([[7, 10, 20]])).toEqual([20, 10, 20, 10]);
  });

  it.each([
    ['a view of Europe', [0, 40, 30, 70], [0, 40, 30, 70], 1],
    ['a view wider than the world', [-400, -80, 400, 80], [-180, -80, 180, 80], 4],
    ['a view across the 180th meridian', [140, -40, 190, 0], [140, -40, -170, 0], 2],
    ['a view west of -180', [-200, -40, -170, 0], [160, -40, -170, 0], 1],
    ['nothing in view', [100, 60, 110, 70], [100, 60, 110, 70], 0],
  ])('%s', (_, view, area, count) => {
    const got = viewArea(view as [number, number, number, number]);
    expect(got).toEqual(area);
    expect(countInArea(markers, got)).toBe(count);
  });

  it('a click on a point filters to a square 0.001 degrees wide around it', () => {
    const [w, s, e, n] = pointArea(16.3, 48.2);
    expect(e - w).toBeCloseTo(0.001, 9);
    expect(n - s).toBeCloseTo(0.001, 9);
    expect(countInArea([[1, 48.2, 16.3]], [w, s, e, n])).toBe(1);
    expect(countInArea([[1, 48.2011, 16.3]], [w, s, e, n])).toBe(0);
  });

  it.each([
    ['inside', 48.2, 16.3, true],
    ['on the edge', 47, 15, true],
    ['outside', 40, 16.3, false],
  ])('a photo %s a downloaded area', (_, lat, lon, want) => {
    expect(inAreas(lat, lon, [{ w: 15, s: 47, e: 18, n: 50 }])).toBe(want);
  });
});

describe('the qm protocol', () => {
  it.each([
    ['qm://maptile/3/4/2.pbf', '/maptile/3/4/2.pbf'],
    ['qm://map/fonts/Noto Sans Regular/0-255.pbf', '/map/fonts/Noto Sans Regular/0-255.pbf'],
    ['qm://map/sprites/dark@2x.json', '/map/sprites/dark@2x.json'],
  ])('%s is fetched as %s', (address, path) => expect(qmPath(address)).toBe(path));

  it.each([
    [204, 'application/x-protobuf', true],
    [404, 'text/plain; charset=utf-8', true],
    [200, 'text/html; charset=utf-8', true],
    [200, 'application/x-protobuf', false],
    [200, null, false],
    [500, 'text/plain', false],
  ])('status %d with %s counts as empty: %s', (s, type, want) => expect(emptyAnswer(s, type)).toBe(want));
});
