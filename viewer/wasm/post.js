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

Module['decodePlain'] = function (bytes) {
  if (!(bytes instanceof Uint8Array)) bytes = new Uint8Array(bytes);
  return Module['decodeSized'](bytes, 0);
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
    return Module['decodeSized'](plain, bytes.length);
  }
  return Module['decodeSized'](bytes, 0);
};
