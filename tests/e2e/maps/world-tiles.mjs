// Writes a small real vector-tile world for the map journeys: the countries of the public-domain
// Natural Earth outlines (world-atlas, 1:110m) as land ("earth") and as country borders
// ("boundaries"), cut into Mapbox Vector Tiles for zooms 0 to maxZoom. Files go to
// <out>/<z>/<x>/<y>.mvt; tiles with nothing in them are left out, as an archive leaves them out.
//
// With a detail box "w,s,e,n,zoom", the tiles touching that box are cut further, up to that zoom,
// so that a close view of one place has something to draw.
//
//   node world-tiles.mjs OUT [maxZoom] [w,s,e,n,zoom]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, '../../../frontend/package.json'));
const { feature, mesh } = require('topojson-client');
const vtpbf = require('vt-pbf');
const { default: GeoJSONVT } = await import(require.resolve('geojson-vt'));

const [out, maxZoomText = '5', detailText = ''] = process.argv.slice(2);
if (!out) {
  console.error('usage: node world-tiles.mjs OUT [maxZoom]');
  process.exit(2);
}
const maxZoom = Number(maxZoomText);
const detail = detailText ? detailText.split(',').map(Number) : null;
const deepest = detail ? Math.max(maxZoom, detail[4]) : maxZoom;
// The tile column and row of a position (Web Mercator).
function tileOf(z, lon, lat) {
  const n = 2 ** z;
  const phi = (lat * Math.PI) / 180;
  const x = Math.floor(((lon + 180) / 360) * n);
  const y = Math.floor(((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n);
  return [Math.min(n - 1, Math.max(0, x)), Math.min(n - 1, Math.max(0, y))];
}
const atlas = JSON.parse(fs.readFileSync(require.resolve('world-atlas/countries-110m.json'), 'utf8'));
const countries = feature(atlas, atlas.objects.countries);
const earth = {
  type: 'FeatureCollection',
  features: countries.features.map((f) => ({ type: 'Feature', geometry: f.geometry, properties: { kind: 'earth' } })),
};
// Borders between countries only, not the coastline.
const borders = {
  type: 'FeatureCollection',
  features: [
    {
      type: 'Feature',
      geometry: mesh(atlas, atlas.objects.countries, (a, b) => a !== b),
      properties: { kind: 'country', kind_detail: 2 },
    },
  ],
};
const options = { maxZoom: deepest, indexMaxZoom: maxZoom, indexMaxPoints: 0, extent: 4096, buffer: 64 };
const earthIndex = new GeoJSONVT(earth, options);
const borderIndex = new GeoJSONVT(borders, options);

let written = 0;
for (let z = 0; z <= deepest; z++) {
  const n = 2 ** z;
  let [x0, y0, x1, y1] = [0, 0, n - 1, n - 1];
  if (z > maxZoom) {
    [x0, y0] = tileOf(z, detail[0], detail[3]);
    [x1, y1] = tileOf(z, detail[2], detail[1]);
  }
  for (let x = x0; x <= x1; x++) {
    for (let y = y0; y <= y1; y++) {
      const layers = {};
      const land = earthIndex.getTile(z, x, y);
      const line = borderIndex.getTile(z, x, y);
      if (land?.features.length) layers.earth = land;
      if (line?.features.length) layers.boundaries = line;
      if (Object.keys(layers).length === 0) continue;
      const file = path.join(out, String(z), String(x), `${y}.mvt`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, vtpbf.fromGeojsonVt(layers, { version: 2, extent: 4096 }));
      written++;
    }
  }
}
console.log(`${written} tiles`);
