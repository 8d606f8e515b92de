// post.js - the JavaScript side of the decoder module (docs/scene.md):
// decode (gzip inflated by the host, within the decoder's own bound) and
// decodePlain.

// Inflates one gzip member, `bytes` and nothing after it, with the host's
// DecompressionStream, refusing to produce more than `limit` bytes.
// Resolves to a Uint8Array; rejects with {offset, message, limit}.
async function kzvInflateMember(bytes, limit, given) {
  const fail = (message, overLimit) => ({offset: 0, message: 'byte 0: expected ' + message, limit: overLimit});
  if (typeof DecompressionStream !== 'function') throw fail('a host that inflates gzip, found none (no DecompressionStream)', true);
  const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip')).getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    let step;
    try {
      step = await reader.read();
    } catch (e) {
      throw fail('a valid gzip stream (' + (e && e.message ? e.message : 'corrupt data') + ')', false);
    }
    if (step.done) break;
    total += step.value.length;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw fail('at most ' + given.limit + ' decompressed bytes for ' + given.bytes +
                 ' bytes of gzip input, found more (limit of the reader)', true);
    }
    chunks.push(step.value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// Inflates gzip `bytes`, every member of it (a file may be several gzip
// members one after another, as the native decoder reads it), to at most
// `limit` bytes in all. Some hosts' DecompressionStream refuse anything after
// the first member: the member's end is then found as the first place where
// a member header follows and the bytes before it inflate whole (the CRC and
// length of the trailer check it). Resolves to a Uint8Array; rejects with
// {offset, message}.
async function kzvInflate(bytes, limit) {
  const given = {limit, bytes: bytes.length};
  const parts = [];
  let at = 0, total = 0;
  while (at < bytes.length) {
    const rest = bytes.subarray(at);
    if (rest.length < 2 || rest[0] !== 0x1f || rest[1] !== 0x8b) {
      throw {offset: at, message: 'byte ' + at + ': expected the end of the file after the gzip stream, found ' +
                                  rest.length + ' more bytes'};
    }
    let out = null, used = rest.length;
    try {
      out = await kzvInflateMember(rest, limit - total, given);
    } catch (e) {
      if (e.limit) throw e;
      for (let p = 18; p + 3 <= rest.length && out === null; p++) {
        if (rest[p] !== 0x1f || rest[p + 1] !== 0x8b || rest[p + 2] !== 0x08) continue;
        try {
          out = await kzvInflateMember(rest.subarray(0, p), limit - total, given);
          used = p;
        } catch (e2) {
          if (e2.limit) throw e2;
        }
      }
      if (out === null) throw e;
    }
    parts.push(out);
    total += out.length;
    at += used;
  }
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(total);
  let k = 0;
  for (const p of parts) {
    out.set(p, k);
    k += p.length;
  }
  return out;
}

const kzvText = new TextDecoder();

// The scene of a parsed result: each {"$a": k} replaced by the k-th typed
// array, each {"$uses": k} by the placements packed in it; an error as it is.
function kzvUnpack(scene, arrays) {
  if (scene.error) return scene;
  const blends = ['normal', 'hidden', 'clear', 'source-out'];
  const list = (l) => {
    l.items = arrays[l.items.$a];
    l.ops = arrays[l.ops.$a];
    l.coords = arrays[l.coords.$a];
    const u = arrays[l.uses.$uses];
    const uses = new Array(u.length / 8);
    for (let i = 0, k = 0; k < u.length; i++, k += 8) {
      uses[i] = {shape: u[k], matrix: [u[k + 1], u[k + 2], u[k + 3], u[k + 4], u[k + 5], u[k + 6]], blend: blends[u[k + 7]]};
    }
    l.uses = uses;
  };
  list(scene.list);
  for (const shape of scene.shapes) if (shape) list(shape.list);
  for (const image of scene.images) if (image.rgba) image.rgba = arrays[image.rgba.$a];
  return scene;
}

// Decodes a plain stream in the module's memory; the scene (or the error)
// comes out as JSON text and typed arrays, copied out so that they outlive
// the module's next use and can be transferred.
function kzvDecodeSized(bytes, givenBytes) {
  const at = _malloc(Math.max(1, bytes.length));
  if (!at) return {error: {offset: 0, message: 'byte 0: expected memory for the file, found none left (allocation failed)'}};
  HEAPU8.set(bytes, at);
  _kzv_decode(at, bytes.length, givenBytes);
  _free(at);
  const json = kzvText.decode(HEAPU8.subarray(_kzv_json(), _kzv_json() + _kzv_json_length()));
  const kinds = [Int32Array, Uint8Array, Uint8ClampedArray, Float64Array];
  const arrays = [];
  for (let i = 0, n = _kzv_arrays(); i < n; i++) {
    const Kind = kinds[_kzv_array_type(i)];
    arrays.push(new Kind(HEAPU8.buffer, _kzv_array_data(i), _kzv_array_count(i)).slice());
  }
  _kzv_release();
  return kzvUnpack(JSON.parse(json), arrays);
}

Module['decodePlain'] = function (bytes) {
  if (!(bytes instanceof Uint8Array)) bytes = new Uint8Array(bytes);
  return kzvDecodeSized(bytes, 0);
};

Module['decode'] = async function (bytes) {
  if (!(bytes instanceof Uint8Array)) bytes = new Uint8Array(bytes);
  if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    let plain;
    try {
      plain = await kzvInflate(bytes, _kzv_inflate_limit(bytes.length));
    } catch (e) {
      return {error: {offset: e.offset !== undefined ? e.offset : 0, message: String(e.message || e)}};
    }
    return kzvDecodeSized(plain, bytes.length);
  }
  return kzvDecodeSized(bytes, 0);
};
