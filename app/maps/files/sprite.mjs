// Writes the map's dark sprite: every icon the basemap layers ask for, drawn here as SVG, laid
// out on one sheet (OUT/dark.svg) with its index at 1x and 2x (OUT/dark.json, OUT/dark@2x.json).
// rsvg-convert then renders the sheet to dark.png and dark@2x.png.
//
//   node sprite.mjs OUT
import fs from 'node:fs';
import path from 'node:path';

const out = process.argv[2];
if (!out) {
  console.error('usage: node sprite.mjs OUT');
  process.exit(2);
}

// Badge colours by kind of place, muted for a dark map.
const colour = {
  nature: '#4f8a5b',
  water: '#3f7fa8',
  travel: '#6b7280',
  food: '#b7793a',
  culture: '#8a63b0',
  shop: '#b0577e',
  civic: '#5f6f8a',
};

// Symbols drawn in white on a 16-pixel badge (coordinates 0-16).
const s = {
  tree: '<path d="M8 3 12 10H9v3H7v-3H4z"/>',
  wave: '<path d="M3 9c1.5-2 3.5 2 5 0s3.5 2 5 0v2c-1.5 2-3.5-2-5 0s-3.5-2-5 0z"/>',
  boat: '<path d="M7 3v6H4l1 3h6l2-3H8V3z"/>',
  peak: '<path d="M2 13 7 4l2 3 1-1 4 7z"/>',
  paw: '<circle cx="8" cy="10" r="2.5"/><circle cx="5" cy="6.5" r="1.2"/><circle cx="8" cy="5" r="1.2"/><circle cx="11" cy="6.5" r="1.2"/>',
  flower: '<circle cx="8" cy="6" r="2"/><circle cx="6" cy="8.5" r="2"/><circle cx="10" cy="8.5" r="2"/><rect x="7.4" y="9" width="1.2" height="4"/>',
  bench: '<rect x="3" y="6" width="10" height="2"/><rect x="3" y="9" width="10" height="1.5"/><rect x="4" y="10" width="1.2" height="3"/><rect x="10.8" y="10" width="1.2" height="3"/>',
  plane: '<path d="M7.3 2h1.4l.6 5 4.7 2.5v1.3l-4.7-1.2-.3 3 1.5 1.1V15L8 14.3 5.5 15v-1.3L7 12.6l-.3-3L2 10.8V9.5L6.7 7z"/>',
  train: '<rect x="4.5" y="3" width="7" height="8" rx="1.5"/><path d="M5 14l1.5-2.5h3L11 14H9.8l-.6-1H6.8l-.6 1z"/>',
  bus: '<rect x="4" y="3" width="8" height="9" rx="1.5"/><rect x="5" y="12" width="1.5" height="1.5"/><rect x="9.5" y="12" width="1.5" height="1.5"/>',
  ferry: '<path d="M3 9h10l-1.5 3h-7z"/><rect x="5" y="5.5" width="6" height="3"/>',
  stadium: '<ellipse cx="8" cy="8" rx="5.5" ry="3.5" fill="none" stroke="#fff" stroke-width="1.6"/>',
  cap: '<path d="M8 4 14 7 8 10 2 7z"/><path d="M5 9v2.5c1.5 1.3 4.5 1.3 6 0V9l-3 1.5z"/>',
  book: '<path d="M3 4.5c2-1 3.7-.8 4.4.3v8c-.9-.9-2.4-1-4.4-.3zM13 4.5c-2-1-3.7-.8-4.4.3v8c.9-.9 2.4-1 4.4-.3z"/>',
  school: '<path d="M8 3l5 3v7H3V6z"/><rect x="7" y="9" width="2" height="4" fill="#0000"/>',
  wc: '<circle cx="5.5" cy="4.5" r="1.3"/><rect x="4.3" y="6.3" width="2.4" height="6.5"/><circle cx="10.5" cy="4.5" r="1.3"/><path d="M10.5 6.3 13 11h-5z"/><rect x="9.8" y="10.5" width="1.4" height="2.3"/>',
  drop: '<path d="M8 2.5c2.5 3.5 4 5.5 4 7.5a4 4 0 0 1-8 0c0-2 1.5-4 4-7.5z"/>',
  letter: '<rect x="3" y="4.5" width="10" height="7" rx="1"/><path d="m3.5 5 4.5 3.5L12.5 5" fill="none" stroke="#0007" stroke-width="1"/>',
  house: '<path d="M8 3l5.5 4.5H12V13H4V7.5H2.5z"/>',
  hall: '<path d="M8 2.5 13.5 6h-11z"/><rect x="3.5" y="6.8" width="1.5" height="5"/><rect x="7.25" y="6.8" width="1.5" height="5"/><rect x="11" y="6.8" width="1.5" height="5"/><rect x="2.5" y="12" width="11" height="1.5"/>',
  fork: '<rect x="5" y="3" width="1" height="4"/><rect x="7" y="3" width="1" height="4"/><rect x="3" y="3" width="1" height="4"/><path d="M3 6.5h5c0 1.5-1 2.2-1.8 2.4V13H4.8V8.9C4 8.7 3 8 3 6.5z"/><path d="M11 3c1.5 0 2 2 2 4.5h-1.2V13h-1.5V3z"/>',
  burger: '<path d="M3 7.5a5 3.5 0 0 1 10 0z"/><rect x="3" y="8.3" width="10" height="1.4" rx=".7"/><path d="M3 10.5h10v.5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  cup: '<path d="M3.5 5.5h7.5v3.5a3.7 3.7 0 0 1-7.5 0z"/><path d="M11 6.3h1a1.7 1.7 0 0 1 0 3.4h-1.2" fill="none" stroke="#fff" stroke-width="1.2"/><rect x="3" y="12.3" width="8.5" height="1.2"/>',
  glass: '<path d="M3.5 3.5h9L8.7 8.5V12h2v1.3H5.3V12h2V8.5z"/>',
  cart: '<path d="M2 3.5h2l1.6 6.5h6.2l1.5-5H5" fill="none" stroke="#fff" stroke-width="1.4"/><circle cx="6" cy="12.5" r="1.2"/><circle cx="11" cy="12.5" r="1.2"/>',
  basket: '<path d="M2.5 7h11l-1.5 6h-8z"/><path d="M5 7 7 3.5M11 7 9 3.5" fill="none" stroke="#fff" stroke-width="1.2"/>',
  scissors: '<circle cx="5" cy="11.5" r="1.8" fill="none" stroke="#fff" stroke-width="1.2"/><circle cx="11" cy="11.5" r="1.8" fill="none" stroke="#fff" stroke-width="1.2"/><path d="M6 10 11 3M10 10 5 3" fill="none" stroke="#fff" stroke-width="1.2"/>',
  plug: '<rect x="4.5" y="6" width="7" height="4" rx="1"/><rect x="6" y="3" width="1.2" height="3"/><rect x="8.8" y="3" width="1.2" height="3"/><rect x="7.4" y="10" width="1.2" height="3.5"/>',
  shirt: '<path d="M6 3 2.5 5l1.2 2.6L5 7v6h6V7l1.3.6L13.5 5 10 3c-.4 1-1.1 1.5-2 1.5S6.4 4 6 3z"/>',
  star: '<path d="m8 2.5 1.7 3.6 3.8.4-2.9 2.6.9 3.9L8 11l-3.5 2 .9-3.9-2.9-2.6 3.8-.4z"/>',
  museum: '<path d="M8 2.5 14 5.5H2z"/><rect x="3" y="6.3" width="1.6" height="5.2"/><rect x="6" y="6.3" width="1.6" height="5.2"/><rect x="8.4" y="6.3" width="1.6" height="5.2"/><rect x="11.4" y="6.3" width="1.6" height="5.2"/><rect x="2" y="12" width="12" height="1.5"/>',
  mask: '<path d="M3 3.5c3 1 7 1 10 0v4a5 5 0 0 1-10 0z"/><circle cx="6" cy="7" r=".9" fill="#0008"/><circle cx="10" cy="7" r=".9" fill="#0008"/>',
  brush: '<path d="M11.5 2.5 13.5 4.5 8 10 6 8z"/><path d="M5.5 8.6 7.4 10.5C7 12.5 5 13.5 2.5 13.5 3.5 12.5 3.3 9.5 5.5 8.6z"/>',
};

// Point-of-interest icons: name, colour group, symbol.
const pois = [
  ['beach', 'water', 'wave'],
  ['forest', 'nature', 'tree'],
  ['marina', 'water', 'boat'],
  ['park', 'nature', 'tree'],
  ['peak', 'nature', 'peak'],
  ['zoo', 'nature', 'paw'],
  ['garden', 'nature', 'flower'],
  ['bench', 'civic', 'bench'],
  ['aerodrome', 'travel', 'plane'],
  ['train_station', 'travel', 'train'],
  ['bus_stop', 'travel', 'bus'],
  ['ferry_terminal', 'water', 'ferry'],
  ['stadium', 'civic', 'stadium'],
  ['university', 'culture', 'cap'],
  ['library', 'culture', 'book'],
  ['school', 'culture', 'school'],
  ['animal', 'nature', 'paw'],
  ['toilets', 'civic', 'wc'],
  ['drinking_water', 'water', 'drop'],
  ['post_office', 'civic', 'letter'],
  ['building', 'civic', 'house'],
  ['townhall', 'civic', 'hall'],
  ['restaurant', 'food', 'fork'],
  ['fast_food', 'food', 'burger'],
  ['cafe', 'food', 'cup'],
  ['bar', 'food', 'glass'],
  ['supermarket', 'shop', 'cart'],
  ['convenience', 'shop', 'basket'],
  ['books', 'shop', 'book'],
  ['beauty', 'shop', 'scissors'],
  ['electronics', 'shop', 'plug'],
  ['clothes', 'shop', 'shirt'],
  ['attraction', 'culture', 'star'],
  ['museum', 'culture', 'museum'],
  ['theatre', 'culture', 'mask'],
  ['artwork', 'culture', 'brush'],
];

// Every icon: name, width, height and its SVG drawn from (0, 0).
const icons = pois.map(([name, group, symbol]) => [
  name,
  18,
  18,
  `<rect x="0.5" y="0.5" width="17" height="17" rx="4" fill="${colour[group]}" stroke="#1d1f24" stroke-width="1"/>` +
    `<g transform="translate(1 1)" fill="#fff">${s[symbol]}</g>`,
]);
icons.push(
  // One-way roads: a small arrow pointing up, rotated by the layer.
  ['arrow', 10, 10, '<path d="M5 1 9 6H6.2v3H3.8V6H1z" fill="#8a8f98"/>'],
  // Capitals and towns at low zoom.
  [
    'capital',
    12,
    12,
    '<circle cx="6" cy="6" r="5" fill="#1d1f24" stroke="#c8ccd3" stroke-width="1.4"/><circle cx="6" cy="6" r="2.2" fill="#c8ccd3"/>',
  ],
  ['townspot', 8, 8, '<circle cx="4" cy="4" r="3" fill="#a9aeb6" stroke="#1d1f24" stroke-width="1.2"/>'],
);

// Shelf packing on a sheet 128 pixels wide, one pixel apart.
const sheetWidth = 128;
let x = 0;
let y = 0;
let rowHeight = 0;
const placed = [];
for (const [name, w, h, body] of icons) {
  if (x + w > sheetWidth) {
    x = 0;
    y += rowHeight + 1;
    rowHeight = 0;
  }
  placed.push({ name, x, y, w, h, body });
  x += w + 1;
  rowHeight = Math.max(rowHeight, h);
}
const sheetHeight = y + rowHeight;

const svg =
  `<svg xmlns="http://www.w3.org/2000/svg" width="${sheetWidth}" height="${sheetHeight}" viewBox="0 0 ${sheetWidth} ${sheetHeight}">` +
  placed.map((p) => `<g transform="translate(${p.x} ${p.y})">${p.body}</g>`).join('') +
  '</svg>\n';
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'dark.svg'), svg);
for (const [file, ratio] of [
  ['dark.json', 1],
  ['dark@2x.json', 2],
]) {
  const index = {};
  for (const p of placed) {
    index[p.name] = { x: p.x * ratio, y: p.y * ratio, width: p.w * ratio, height: p.h * ratio, pixelRatio: ratio };
  }
  fs.writeFileSync(path.join(out, file), JSON.stringify(index) + '\n');
}
