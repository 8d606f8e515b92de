// post.js - the JavaScript side of the decoder module (docs/scene.md):
// decode (gzip inflated by the host, within the decoder's own bound) and
// decodePlain.

// Inflates one gzip member, `bytes` and nothing after it, with the host's
// DecompressionStream, refusing to produce more than `limit` bytes.
// Resolves to a Uint8Array; rejects with {offset, message, limit}.
async function kzvInflateMember(bytes, limit, given) {
  const fail = (message, overLimit) => ({offset: 0, message: 'byte 0: expected ' + message, limit: overLimit});
  if (typeof DecompressionStream !== 'function') throw fail('a host that inflates gzip, found none (no DecompressionStream)', true);
  // The bytes written into the stream at once rather than piped from a Blob's
  // stream: in Chromium 2 to 3 times faster for files of a few hundred kB.
  // The writer's promises fail with the reader's error, reported below.
  const inflater = new DecompressionStream('gzip');
  const writer = inflater.writable.getWriter();
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  const reader = inflater.readable.getReader();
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
// The tape's strings: a leading U+FEFF is a character of the first string.
const kzvTapeText = new TextDecoder('utf-8', {ignoreBOM: true});
const kzvBlends = ['normal', 'hidden', 'clear', 'source-out'];

// The scene of a tape (kzvflat.hpp's Tape): the tree of toJson's text, one
// tag per value, numbers and string indices in `nums`, strings in `strs`,
// typed arrays in `arrays` (placements of a display list packed eight
// numbers each, made objects here).
function kzvReadTape(tags, nums, strs, arrays) {
  let t = 0, n = 0;
  const read = () => {
    switch (tags[t++]) {
      case 0: return null;
      case 1: return true;
      case 2: return false;
      case 3: return nums[n++];
      case 4: return strs[nums[n++]];
      case 5: {
        const a = [];
        while (tags[t] !== 7) a.push(read());
        t++;
        return a;
      }
      case 6: {
        const o = {};
        while (tags[t] !== 7) {
          const k = strs[nums[n++]];
          const v = read();
          // As JSON.parse makes it: an own property, not the prototype.
          if (k === '__proto__') Object.defineProperty(o, k, {value: v, writable: true, enumerable: true, configurable: true});
          else o[k] = v;
        }
        t++;
        return o;
      }
      case 8: return arrays[nums[n++]];
      case 9: {
        const u = arrays[nums[n++]];
        const uses = new Array(u.length / 8);
        for (let i = 0, k = 0; k < u.length; i++, k += 8) {
          uses[i] = {shape: u[k], matrix: [u[k + 1], u[k + 2], u[k + 3], u[k + 4], u[k + 5], u[k + 6]], blend: kzvBlends[u[k + 7]]};
        }
        return uses;
      }
      default: throw new Error('damaged scene tape');
    }
  };
  return read();
}

// Decodes a plain stream in the module's memory; the scene comes out as a
// tape and typed arrays (copied out, so that they outlive the module's next
// use and can be transferred), an error as JSON text.
function kzvDecodeSized(bytes, givenBytes) {
  const at = _malloc(Math.max(1, bytes.length));
  if (!at) return {error: {offset: 0, message: 'byte 0: expected memory for the file, found none left (allocation failed)'}};
  HEAPU8.set(bytes, at);
  const ok = _kzv_decode(at, bytes.length, givenBytes);
  _free(at);
  if (!ok) {
    const json = kzvText.decode(HEAPU8.subarray(_kzv_json(), _kzv_json() + _kzv_json_length()));
    _kzv_release();
    return JSON.parse(json);
  }
  const kinds = [Int32Array, Uint8Array, Uint8ClampedArray, Float64Array];
  const arrays = [];
  for (let i = 0, n = _kzv_arrays(); i < n; i++) {
    const Kind = kinds[_kzv_array_type(i)];
    arrays.push(new Kind(HEAPU8.buffer, _kzv_array_data(i), _kzv_array_count(i)).slice());
  }
  const buffer = HEAPU8.buffer;
  const tags = new Uint8Array(buffer, _kzv_tape_tags(), _kzv_tape_tags_count());
  const nums = new Float64Array(buffer, _kzv_tape_nums(), _kzv_tape_nums_count());
  const text = kzvTapeText.decode(new Uint8Array(buffer, _kzv_tape_text(), _kzv_tape_text_count()));
  const lengths = new Int32Array(buffer, _kzv_tape_lengths(), _kzv_tape_lengths_count());
  const strs = new Array(lengths.length);
  for (let i = 0, p = 0; i < lengths.length; i++) {
    strs[i] = text.substring(p, p + lengths[i]);
    p += lengths[i];
  }
  const scene = kzvReadTape(tags, nums, strs, arrays);
  _kzv_release();
  return scene;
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
