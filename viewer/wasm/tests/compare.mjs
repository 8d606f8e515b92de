// compare.mjs - the WebAssembly decoder against the native one: each file is
// decoded by the module and by the native kzvscene tool (JSON), and the two
// scenes must be equal field by field, integer arrays and texts exactly,
// errors (offset and message) included. Floating-point values may differ in
// the last bits where they come from cos and sin (the module's libm is not
// the host's): they agree to 1e-12 relative.
//   node compare.mjs MODULE.js KZVSCENE FILE...
// A FILE prefixed with "gzerror:" is damaged gzip: the module must report an
// error (its inflater is the host's, so the message is its own).
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [modulePath, kzvscene, ...files] = process.argv.slice(2);
const {default: createKzvDecoder} = await import(pathToFileURL(path.resolve(modulePath)).href);
const wasmPath = modulePath.replace(/\.js$/, '.wasm');
const kzv = await createKzvDecoder({wasmBinary: fs.readFileSync(wasmPath)});

const kinds = {Int32Array, Uint8Array, Uint8ClampedArray, Float64Array};

// The JSON form of a scene: typed arrays as {type, values}, non-finite numbers null.
function normal(v) {
  if (ArrayBuffer.isView(v)) return {type: v.constructor.name, values: Array.from(v, normal)};
  if (v && typeof v === 'object' && typeof v.base64 === 'string' && kinds[v.type]) {
    const b = Buffer.from(v.base64, 'base64');
    const a = new kinds[v.type](b.buffer, b.byteOffset, b.byteLength / kinds[v.type].BYTES_PER_ELEMENT);
    return {type: v.type, values: Array.from(a, normal)};
  }
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (Array.isArray(v)) return v.map(normal);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = normal(v[k]);
    return out;
  }
  return v;
}

// The first difference between a and b, as a path and the two values; null when equal.
function diff(a, b, where = '') {
  if (typeof a !== typeof b || Array.isArray(a) !== Array.isArray(b) || (a === null) !== (b === null))
    return `${where}: ${JSON.stringify(a)?.slice(0, 200)} vs ${JSON.stringify(b)?.slice(0, 200)}`;
  if (a && typeof a === 'object') {
    const ka = Object.keys(a), kb = Object.keys(b);
    if (ka.join() !== kb.join()) return `${where}: keys ${ka} vs ${kb}`;
    for (const k of ka) {
      const d = diff(a[k], b[k], `${where}.${k}`);
      if (d) return d;
    }
    return null;
  }
  if (typeof a === 'number' && a !== b) {
    if (Math.abs(a - b) <= 1e-12 * Math.max(1, Math.abs(a), Math.abs(b))) { inexact++; return null; }
  }
  return a === b ? null : `${where}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`;
}

function native(file) {
  try {
    return JSON.parse(execFileSync(kzvscene, [file], {maxBuffer: 1 << 30}).toString());
  } catch (e) {
    if (e.status === 1) return JSON.parse(e.stdout.toString());
    throw e;
  }
}

let failed = 0, scenes = 0, errors = 0, inexact = 0;
for (const arg of files) {
  const gzerror = arg.startsWith('gzerror:');
  const file = gzerror ? arg.slice(8) : arg;
  const bytes = new Uint8Array(fs.readFileSync(file));
  const got = normal(await kzv.decode(bytes));
  if (gzerror) {
    const ok = got.error && got.error.offset === 0 && /^byte 0: expected /.test(got.error.message);
    if (!ok) { failed++; console.log(`FAIL ${file}: damaged gzip gave ${JSON.stringify(got).slice(0, 200)}`); }
    else errors++;
    continue;
  }
  const want = normal(native(file));
  const d = diff(want, got);
  if (d) { failed++; console.log(`FAIL ${file}: native vs wasm differ at ${d}`); continue; }
  if (want.error) errors++; else scenes++;
  console.log(`ok ${path.basename(file)}: ${want.error ? 'error ' + want.error.message : JSON.stringify(want.stats)}`);
}
// decodePlain agrees with decode on plain input, and a module decodes file after file.
const plain = files.find((f) => {
  if (f.startsWith('gzerror:')) return false;
  const b = fs.readFileSync(f);
  return b.length > 100 && !(b[0] === 0x1f && b[1] === 0x8b);
});
if (plain) {
  const b = new Uint8Array(fs.readFileSync(plain));
  const d = diff(normal(await kzv.decode(b)), normal(kzv.decodePlain(b)));
  if (d) { failed++; console.log(`FAIL decodePlain differs from decode: ${d}`); }
}
// The module makes no JavaScript from strings: the viewer's
// Content-Security-Policy (no 'unsafe-eval') would refuse it.
const glue = fs.readFileSync(modulePath, 'utf8');
if (/\bnew Function\b|\beval\s*\(/.test(glue)) {
  failed++;
  console.log('FAIL the module makes JavaScript from strings (new Function or eval)');
}
console.log(`${scenes} scenes and ${errors} errors equal (${inexact} numbers within 1e-12), ${failed} failed`);
process.exit(failed ? 1 : 0);
