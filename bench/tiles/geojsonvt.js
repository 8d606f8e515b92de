// The geojson-vt + vt-pbf tiler of the benchmark: GeoJSON in, every tile of
// zooms 0..MAXZOOM as a gzip-compressed MVT file z/x/y.pbf in OUT.
//   node --max-old-space-size=16384 geojsonvt.js SRC.geojson OUT MAXZOOM BUFFER_PX TOLERANCE_PX
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const geojsonvt = require('geojson-vt');
const vtpbf = require('vt-pbf');

const [src, out, maxzoomArg, bufferArg, toleranceArg] = process.argv.slice(2);
const maxZoom = Number(maxzoomArg), extent = 4096, unitsPerPixel = extent / 256;
const data = JSON.parse(fs.readFileSync(src, 'utf8'));
const index = geojsonvt(data, {
  maxZoom, indexMaxZoom: maxZoom, indexMaxPoints: 0, extent,
  buffer: Number(bufferArg) * unitsPerPixel, tolerance: Number(toleranceArg) * unitsPerPixel,
});
let tiles = 0, bytes = 0;
for (const id of Object.keys(index.tiles)) {
  const t = index.tiles[id];
  if (t.z > maxZoom || t.numFeatures === 0) continue;
  const tile = index.getTile(t.z, t.x, t.y);
  const pbf = zlib.gzipSync(vtpbf.fromGeojsonVt({ layer: tile }, { version: 2 }));
  const dir = path.join(out, String(t.z), String(t.x));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${t.y}.pbf`), pbf);
  tiles += 1;
  bytes += pbf.length;
}
console.log(JSON.stringify({ tiles, bytes }));
