// worker.js - decodes KZV files off the page's thread.
//
// Message in:  {id, bytes}   bytes: an ArrayBuffer or a Uint8Array
// Message out: {id, scene}   the scene of docs/scene.md, its typed arrays transferred
//          or  {id, error: {offset, message}}
// Start it as a module worker:
//   new Worker(new URL('worker.js', import.meta.url), {type: 'module'})
import createKzvDecoder from './kzvdecoder.js';

const decoder = createKzvDecoder();

// The buffers of every typed array in a scene, each once.
function transferables(scene) {
  const buffers = new Set();
  const visit = (v) => {
    if (v === null || typeof v !== 'object') return;
    if (ArrayBuffer.isView(v)) {
      buffers.add(v.buffer);
      return;
    }
    for (const k of Object.keys(v)) visit(v[k]);
  };
  visit(scene);
  return [...buffers];
}

self.onmessage = async ({data}) => {
  const id = data ? data.id : undefined;
  try {
    const kzv = await decoder;
    const raw = data.bytes;
    const bytes = raw instanceof Uint8Array ? raw : new Uint8Array(raw);
    const scene = await kzv.decode(bytes);
    if (scene.error) {
      self.postMessage({id, error: scene.error});
      return;
    }
    self.postMessage({id, scene}, transferables(scene));
  } catch (e) {
    self.postMessage({id, error: {offset: -1, message: String(e && e.message ? e.message : e)}});
  }
};
