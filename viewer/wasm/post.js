// post.js - the JavaScript side of the decoder module (docs/scene.md):
// decode (gzip inflated by the host, within the decoder's own bound) and
// decodePlain.

// Inflates gzip `bytes` with the host's DecompressionStream, refusing to
// produce more than `limit` bytes. Resolves to a Uint8Array, or rejects with
// {offset, message} in the decoder's words.
async function kzvInflate(bytes, limit) {
  const fail = (message) => ({offset: 0, message: 'byte 0: expected ' + message});
  if (typeof DecompressionStream !== 'function') throw fail('a host that inflates gzip, found none (no DecompressionStream)');
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  const reader = stream.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    let step;
    try {
      step = await reader.read();
    } catch (e) {
      throw fail('a valid gzip stream (' + (e && e.message ? e.message : 'corrupt data') + ')');
    }
    if (step.done) break;
    total += step.value.length;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw fail('at most ' + limit + ' decompressed bytes for ' + bytes.length +
                 ' bytes of gzip input, found more (limit of the reader)');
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

// The scene of a packed result: its JSON text parsed, each {"$a": k} replaced
// by the k-th typed array; an error as it is.
function kzvUnpack(raw) {
  if (raw.error) return raw;
  const scene = JSON.parse(raw.json);
  const arrays = raw.arrays;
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

function kzvDecodeSized(bytes, givenBytes) {
  return kzvUnpack(Module['decodeSized'](bytes, givenBytes));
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
      plain = await kzvInflate(bytes, Module['inflateLimit'](bytes.length));
    } catch (e) {
      return {error: {offset: e.offset !== undefined ? e.offset : 0, message: String(e.message || e)}};
    }
    return kzvDecodeSized(plain, bytes.length);
  }
  return kzvDecodeSized(bytes, 0);
};
