// node_bench.mjs - decoding speed of the WebAssembly module in Node: each
// file decoded RUNS times (after one warm-up), the best and median times.
//   node node_bench.mjs MODULE.js RUNS FILE...
// Prints one JSON line per file.
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [modulePath, runsText, ...files] = process.argv.slice(2);
const runs = Number(runsText);
const {default: createKzvDecoder} = await import(pathToFileURL(path.resolve(modulePath)).href);
const kzv = await createKzvDecoder({wasmBinary: fs.readFileSync(modulePath.replace(/\.js$/, '.wasm'))});
for (const file of files) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  let scene = await kzv.decode(bytes);
  if (scene.error) throw new Error(`${file}: ${scene.error.message}`);
  const ms = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    scene = await kzv.decode(bytes);
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  console.log(JSON.stringify({file, bytes: bytes.length, points: scene.stats.points, runs,
                              best_ms: +ms[0].toFixed(3), median_ms: +ms[ms.length >> 1].toFixed(3)}));
}
