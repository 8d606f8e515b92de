// pmtiles.js - reads tiles out of a PMTiles (version 3) archive over HTTP
// byte ranges: the 127-byte header, the root directory, leaf directories
// as a tile's lookup needs them (kept once read), then the tile's bytes.

const HEADER_BYTES = 127;
const MAX_DIRECTORY_BYTES = 1 << 26;   // no directory of a sane archive is larger
const MAX_DEPTH = 4;                   // root plus three levels of leaves

export const Compression = { Unknown: 0, None: 1, Gzip: 2, Brotli: 3, Zstd: 4 };

// The tile id of (z, x, y): the tiles of the zooms below z, then the
// position of (x, y) along the Hilbert curve of zoom z.
export function tileId(z, x, y) {
  if (z < 0 || z > 26 || x < 0 || y < 0 || x >= 2 ** z || y >= 2 ** z) throw new RangeError(`no tile ${z}/${x}/${y}`);
  let id = (4 ** z - 1) / 3;
  let tx = x, ty = y;
  for (let s = 2 ** (z - 1); s >= 1; s /= 2) {
    const rx = Math.floor(tx / s) % 2, ry = Math.floor(ty / s) % 2;
    id += s * s * ((3 * rx) ^ ry);
    if (ry === 0) {
      if (rx === 1) { tx = s - 1 - (tx % s); ty = s - 1 - (ty % s); }
      const t = tx; tx = ty; ty = t;
    }
  }
  return id;
}

class Reader {
  constructor(bytes, where) { this.b = bytes; this.i = 0; this.where = where; }
  // An unsigned LEB128 varint, exact up to 2^53.
  varint() {
    let v = 0, scale = 1;
    for (let k = 0; k < 8; ++k) {
      if (this.i >= this.b.length) throw new Error(`${this.where}: truncated at byte ${this.i}`);
      const c = this.b[this.i++];
      v += (c & 0x7f) * scale;
      if (c < 0x80) {
        if (v > Number.MAX_SAFE_INTEGER) break;
        return v;
      }
      scale *= 128;
    }
    throw new Error(`${this.where}: a number too large at byte ${this.i}`);
  }
}

function u64(view, at) {
  const v = view.getBigUint64(at, true);
  if (v > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(`PMTiles header: value at byte ${at} too large`);
  return Number(v);
}

export function parseHeader(bytes) {
  if (bytes.length < HEADER_BYTES) throw new Error("PMTiles header: shorter than 127 bytes");
  const magic = String.fromCharCode(...bytes.subarray(0, 7));
  if (magic !== "PMTiles") throw new Error("not a PMTiles archive (no 'PMTiles' at byte 0)");
  if (bytes[7] !== 3) throw new Error(`PMTiles version ${bytes[7]}; only version 3 is read`);
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    rootOffset: u64(v, 8), rootLength: u64(v, 16),
    metadataOffset: u64(v, 24), metadataLength: u64(v, 32),
    leafOffset: u64(v, 40), leafLength: u64(v, 48),
    dataOffset: u64(v, 56), dataLength: u64(v, 64),
    addressedTiles: u64(v, 72), tileEntries: u64(v, 80), tileContents: u64(v, 88),
    clustered: bytes[96] === 1,
    internalCompression: bytes[97], tileCompression: bytes[98], tileType: bytes[99],
    minzoom: bytes[100], maxzoom: bytes[101],
    bounds: [v.getInt32(102, true) / 1e7, v.getInt32(106, true) / 1e7,
             v.getInt32(110, true) / 1e7, v.getInt32(114, true) / 1e7],
    center: [v.getInt32(119, true) / 1e7, v.getInt32(123, true) / 1e7, bytes[118]],
  };
}

// Entries of a directory: parallel arrays of tile id, run length, length and
// offset (relative to the tile data, or to the leaf directories for run 0).
export function parseDirectory(bytes) {
  const r = new Reader(bytes, "PMTiles directory");
  const n = r.varint();
  if (n > bytes.length) throw new Error("PMTiles directory: more entries than bytes");
  const ids = new Float64Array(n), runs = new Float64Array(n), lengths = new Float64Array(n),
    offsets = new Float64Array(n);
  let last = 0;
  for (let i = 0; i < n; ++i) { last += r.varint(); ids[i] = last; }
  for (let i = 0; i < n; ++i) runs[i] = r.varint();
  for (let i = 0; i < n; ++i) lengths[i] = r.varint();
  for (let i = 0; i < n; ++i) {
    const o = r.varint();
    if (o === 0 && i > 0) offsets[i] = offsets[i - 1] + lengths[i - 1];
    else if (o === 0) throw new Error("PMTiles directory: the first entry continues nothing");
    else offsets[i] = o - 1;
  }
  return { ids, runs, lengths, offsets };
}

async function decompress(bytes, compression, what) {
  if (compression === Compression.None || compression === Compression.Unknown) return bytes;
  if (compression !== Compression.Gzip) throw new Error(`${what}: compression ${compression} is not read (only gzip)`);
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  const out = new Uint8Array(await new Response(stream).arrayBuffer());
  return out;
}

// The entry whose run holds `id`, or the leaf directory entry before it.
function findEntry(dir, id) {
  let lo = 0, hi = dir.ids.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (dir.ids[mid] < id) lo = mid + 1;
    else if (dir.ids[mid] > id) hi = mid - 1;
    else return mid;
  }
  // hi is the last entry with a smaller id
  if (hi < 0) return -1;
  if (dir.runs[hi] === 0) return hi;  // a leaf directory
  return id - dir.ids[hi] < dir.runs[hi] ? hi : -1;
}

export class PMTilesArchive {
  constructor(url) {
    this.url = url;
    this.leaves = new Map();  // leaf offset -> Promise of directory
  }

  async range(offset, length, signal) {
    if (length === 0) return new Uint8Array(0);
    const res = await fetch(this.url, { headers: { Range: `bytes=${offset}-${offset + length - 1}` }, signal });
    if (res.status !== 206 && res.status !== 200) throw new Error(`reading bytes ${offset}+${length}: HTTP ${res.status}`);
    let bytes = new Uint8Array(await res.arrayBuffer());
    if (res.status === 200) bytes = bytes.subarray(offset, offset + length);  // a server without ranges
    if (bytes.length !== length) throw new Error(`reading bytes ${offset}+${length}: got ${bytes.length}`);
    return bytes;
  }

  async open() {
    const first = await this.range(0, HEADER_BYTES);
    this.header = parseHeader(first);
    const h = this.header;
    if (h.rootLength > MAX_DIRECTORY_BYTES) throw new Error("PMTiles root directory: too large");
    this.root = parseDirectory(await decompress(await this.range(h.rootOffset, h.rootLength),
      h.internalCompression, "PMTiles root directory"));
    this.metadata = {};
    if (h.metadataLength > 0 && h.metadataLength <= MAX_DIRECTORY_BYTES) {
      try {
        const m = await decompress(await this.range(h.metadataOffset, h.metadataLength),
          h.internalCompression, "PMTiles metadata");
        const json = JSON.parse(new TextDecoder().decode(m));
        if (json && typeof json === "object") this.metadata = json;
      } catch (e) { this.metadataError = String(e.message || e); }
    }
    return this;
  }

  leaf(offset, length) {
    const key = `${offset}/${length}`;
    let p = this.leaves.get(key);
    if (!p) {
      if (length > MAX_DIRECTORY_BYTES) throw new Error("PMTiles leaf directory: too large");
      p = this.range(this.header.leafOffset + offset, length)
        .then((b) => decompress(b, this.header.internalCompression, "PMTiles leaf directory"))
        .then(parseDirectory);
      p.catch(() => this.leaves.delete(key));
      this.leaves.set(key, p);
    }
    return p;
  }

  // The tile's bytes (still compressed as the archive holds them, except
  // that gzip is undone), or null when the archive has no such tile.
  async tile(z, x, y, signal) {
    const id = tileId(z, x, y);
    let dir = this.root;
    for (let depth = 0; depth < MAX_DEPTH; ++depth) {
      const i = findEntry(dir, id);
      if (i < 0) return null;
      if (dir.runs[i] > 0) {
        const bytes = await this.range(this.header.dataOffset + dir.offsets[i], dir.lengths[i], signal);
        return decompress(bytes, this.header.tileCompression, `tile ${z}/${x}/${y}`);
      }
      dir = await this.leaf(dir.offsets[i], dir.lengths[i]);
    }
    throw new Error("PMTiles: leaf directories nested too deep");
  }
}
