// main.js - the viewer page: one KZV file, or a tile set as a slippy map.
//
// The view maps world coordinates (file coordinates for a file, Web Mercator
// metres for a tile set; y upwards) to CSS pixels of the stage:
// px = scale * x + ox, py = -scale * y + oy.
import { drawList, ITEM_STRIDE, Item, Flag, tracePath, pathOf } from "./draw.js";
import { SvgContext } from "./svgcontext.js";
import { PMTilesArchive } from "./pmtiles.js";

const $ = (id) => document.getElementById(id);
const EARTH = 20037508.342789244;   // half the Web Mercator world, metres
const TILE_PIXELS = 256;            // a tile shown at least this large picks the next zoom
const MARGIN = 0.5;                 // the drawn frame reaches this much of the stage beyond each side
const IDLE_MS = 120;                // a full redraw waits this long after the last move
const MAX_TILES = 400;              // tiles kept decoded
const HIT_PIXELS = 4;               // how near the pointer a stroke counts as under it

// ---------------------------------------------------------------------------
// Decoding in workers

class Decoders {
  constructor(n) {
    this.workers = [];
    this.pending = new Map();
    this.next = 1;
    for (let i = 0; i < n; ++i) {
      const w = new Worker(new URL("worker.js", import.meta.url), { type: "module" });
      w.onmessage = ({ data }) => {
        const p = this.pending.get(data.id);
        if (!p) return;
        this.pending.delete(data.id);
        p(data);
      };
      w.onerror = (e) => {
        for (const [id, p] of this.pending) { p({ id, error: { offset: -1, message: `the decoder failed: ${e.message || "worker error"}` } }); }
        this.pending.clear();
      };
      this.workers.push(w);
    }
  }
  decode(bytes) {
    const id = this.next++;
    const w = this.workers[id % this.workers.length];
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      w.postMessage({ id, bytes }, [bytes.buffer]);
    });
  }
}

// ---------------------------------------------------------------------------
// Scenes prepared for drawing and hit testing

function prepare(scene) {
  const s = { scene, cache: {}, objectItems: new Map(), layerIndex: new Map() };
  scene.layers.forEach((l, i) => s.layerIndex.set(l.name, i));
  const it = scene.list.items;
  for (let i = 0; i + ITEM_STRIDE <= it.length; i += ITEM_STRIDE) {
    const o = it[i + 3];
    if (o < 0) continue;
    let a = s.objectItems.get(o);
    if (!a) { a = []; s.objectItems.set(o, a); }
    a.push(i);
  }
  return s;
}

// File coordinates of a scene's box corner mapping: file -> world matrix.
function boxMatrix(box, target) {
  const [x0, y0, x1, y1] = box;
  const sx = (target[2] - target[0]) / (x1 - x0), sy = (target[3] - target[1]) / (y1 - y0);
  return [sx, 0, 0, sy, target[0] - x0 * sx, target[1] - y0 * sy];
}

const mul = (m, n) => [
  m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1],
  m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3],
  m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5],
];
const invert = (m) => {
  const det = m[0] * m[3] - m[1] * m[2];
  return [m[3] / det, -m[1] / det, -m[2] / det, m[0] / det,
    (m[2] * m[5] - m[3] * m[4]) / det, (m[1] * m[4] - m[0] * m[5]) / det];
};
const apply = (m, x, y) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];

function cssColor(c) {
  return c ? `rgba(${c[0]},${c[1]},${c[2]},${c.length > 3 ? c[3] : 1})` : null;
}

// ---------------------------------------------------------------------------

class Viewer {
  constructor() {
    this.stage = $("stage");
    this.canvas = $("canvas");
    this.overlay = $("overlay");
    this.view = { scale: 1, ox: 0, oy: 0 };
    this.frame = null;           // {canvas, view, w, h}: the last full drawing, with margins
    this.hiddenNames = new Set();
    this.hover = null;
    this.pointer = null;
    this.timer = 0;
    this.drawn = [];             // [{s, place, clip}] of the last full drawing
    this.stats = { fullDraws: 0, lastDrawMs: 0, idleAt: 0, decodeMs: 0 };
    this.decoders = new Decoders(Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)));
  }

  // ---- start

  async start() {
    const info = await (await fetch("/info")).json();
    this.info = info;
    document.title = `${info.name} - kzvview`;
    $("title").textContent = info.name;
    this.bindUi();
    this.resize();
    if (info.kind === "file") await this.openFile();
    else await this.openTiles(info);
  }

  showMessage(text) {
    const m = $("message");
    m.textContent = text;
    m.hidden = !text;
  }

  async openFile() {
    this.mode = "file";
    const res = await fetch("/data");
    if (!res.ok) { this.showMessage(`Cannot read ${this.info.name}: HTTP ${res.status}`); this.ready = true; return; }
    const bytes = new Uint8Array(await res.arrayBuffer());
    const out = await this.timedDecode(bytes);
    if (out.error) {
      const e = out.error;
      this.showMessage(`${this.info.name} cannot be shown:\n${e.offset >= 0 && !/^byte /.test(e.message) ? `byte ${e.offset}: ` : ""}${e.message}`);
      this.ready = true;
      return;
    }
    this.file = prepare(out.scene);
    const sc = out.scene;
    this.world = sc.box.slice();
    this.layers = sc.layers.map((l) => ({ name: l.name, visible: l.visible }));
    for (const l of this.layers) if (!l.visible) this.hiddenNames.add(l.name);
    this.buildLayerPanel();
    this.ready = true;
    this.fit();
  }

  async openTiles(info) {
    this.mode = "tiles";
    this.tiles = new Map();       // key -> {state: "loading"|"done"|"error"|"empty", s, controller, error}
    let meta = info.metadata || {};
    if (info.kind === "pmtiles") {
      try {
        this.archive = await new PMTilesArchive("/data").open();
      } catch (e) {
        this.showMessage(`${info.name} cannot be shown:\n${e.message}`);
        this.ready = true;
        return;
      }
      const h = this.archive.header;
      meta = { minzoom: h.minzoom, maxzoom: h.maxzoom, bounds: h.bounds, center: h.center, ...this.archive.metadata };
    }
    this.meta = meta;
    // a tile set of another format decodes to nothing but errors
    const types = { 1: "Mapbox vector tiles", 2: "PNG", 3: "JPEG", 4: "WebP", 5: "AVIF" };
    const type = this.archive ? types[this.archive.header.tileType] : null;
    const format = typeof meta.format === "string" ? meta.format.toLowerCase() : "kzv";
    if (type || (format !== "kzv" && format !== "")) {
      this.showMessage(`${info.name} holds ${type || `tiles of format "${meta.format}"`}, not KZV tiles.`);
      this.ready = true;
      return;
    }
    // zooms as numbers or as text (MBTiles keeps text), within 0 to 30
    const zoom = (v, d) => (Number.isInteger(Number(v)) && v !== null && v !== "" ? Math.max(0, Math.min(30, Number(v))) : d);
    this.minzoom = zoom(meta.minzoom, 0);
    this.maxzoom = Math.max(zoom(meta.maxzoom, 14), this.minzoom);
    const b = Array.isArray(meta.bounds) && meta.bounds.length === 4 ? meta.bounds.map(Number) : [-180, -85.0511, 180, 85.0511];
    const [mx0, my0] = lonLatToMercator(b[0], b[1]);
    const [mx1, my1] = lonLatToMercator(b[2], b[3]);
    this.world = [Math.min(mx0, mx1), Math.min(my0, my1), Math.max(mx0, mx1), Math.max(my0, my1)];
    if (!(this.world[2] > this.world[0]) || !(this.world[3] > this.world[1])) this.world = [-EARTH, -EARTH, EARTH, EARTH];
    this.layers = [];
    const vl = Array.isArray(meta.vector_layers) ? meta.vector_layers : [];
    for (const l of vl) if (l && typeof l.id === "string") this.layers.push({ name: l.id, visible: true });
    this.buildLayerPanel();
    this.ready = true;
    this.fit();
  }

  async timedDecode(bytes) {
    const t = performance.now();
    const out = await this.decoders.decode(bytes);
    this.stats.decodeMs = (this.stats.decodeMs || 0) + performance.now() - t;
    return out;
  }

  // ---- user interface

  bindUi() {
    $("fit").onclick = () => this.fit();
    $("zoom-in").onclick = () => this.zoomAt(2, this.w / 2, this.h / 2);
    $("zoom-out").onclick = () => this.zoomAt(0.5, this.w / 2, this.h / 2);
    $("save-png").onclick = () => this.savePng();
    $("save-svg").onclick = () => this.saveSvg();
    window.addEventListener("resize", () => { this.resize(); this.requestDraw(true); });
    const st = this.stage;
    const pointers = new Map();
    let pinch = null;
    st.addEventListener("pointerdown", (e) => {
      st.focus();
      st.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, [e.offsetX, e.offsetY]);
      st.classList.add("dragging");
      if (pointers.size === 2) {
        // the world point between the fingers stays between them
        const [a, b] = [...pointers.values()];
        pinch = { d: Math.hypot(a[0] - b[0], a[1] - b[1]), scale: this.view.scale,
          at: this.toWorld((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) };
      }
    });
    const end = (e) => {
      pointers.delete(e.pointerId);
      if (pointers.size < 2) pinch = null;
      if (pointers.size === 0) st.classList.remove("dragging");
    };
    st.addEventListener("pointerup", end);
    st.addEventListener("pointercancel", end);
    st.addEventListener("pointermove", (e) => {
      const p = pointers.get(e.pointerId);
      const x = e.offsetX, y = e.offsetY;
      if (p) {
        if (pointers.size === 1) this.panBy(x - p[0], y - p[1]);
        pointers.set(e.pointerId, [x, y]);
        if (pinch && pointers.size === 2) {
          const [a, b] = [...pointers.values()];
          const d = Math.hypot(a[0] - b[0], a[1] - b[1]);
          if (pinch.d > 0 && d > 0) {
            const scale = Math.min(Math.max(pinch.scale * d / pinch.d, 1e-12), 1e12);
            const mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
            this.view = { scale, ox: mx - scale * pinch.at[0], oy: my + scale * pinch.at[1] };
            this.requestDraw(false);
          }
        }
      } else {
        // one look-up a frame, at the latest position
        this.pointer = [x, y];
        if (!this.hoverFrame) this.hoverFrame = requestAnimationFrame(() => {
          this.hoverFrame = 0;
          if (this.pointer) this.pointerAt(...this.pointer);
        });
      }
    });
    st.addEventListener("pointerleave", () => { this.pointer = null; this.setHover(null); $("pointer").textContent = ""; });
    st.addEventListener("wheel", (e) => {
      e.preventDefault();
      const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
      this.zoomAt(Math.pow(2, -e.deltaY * unit / 300), e.offsetX, e.offsetY);
    }, { passive: false });
    window.addEventListener("keydown", (e) => {
      if (e.target && (e.target.tagName === "INPUT" || e.target.tagName === "BUTTON") && e.key === " ") return;
      const step = 0.1 * Math.min(this.w, this.h);
      switch (e.key) {
        case "ArrowLeft": this.panBy(step, 0); break;
        case "ArrowRight": this.panBy(-step, 0); break;
        case "ArrowUp": this.panBy(0, step); break;
        case "ArrowDown": this.panBy(0, -step); break;
        case "+": case "=": this.zoomAt(2, this.w / 2, this.h / 2); break;
        case "-": case "_": this.zoomAt(0.5, this.w / 2, this.h / 2); break;
        case "0": case "Home": this.fit(); break;
        default: return;
      }
      e.preventDefault();
    });
  }

  buildLayerPanel() {
    const ul = $("layers");
    ul.textContent = "";
    this.layers.forEach((l, i) => {
      const li = document.createElement("li");
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = !this.hiddenNames.has(l.name);
      box.dataset.layer = String(i);
      box.onchange = () => {
        if (box.checked) this.hiddenNames.delete(l.name);
        else this.hiddenNames.add(l.name);
        this.setHover(null);
        this.requestDraw(true);
      };
      label.append(box, ` ${l.name || "(unnamed)"}`);
      li.append(label);
      ul.append(li);
    });
    if (!this.layers.length) ul.textContent = "(none)";
  }

  resize() {
    const r = this.stage.getBoundingClientRect();
    this.w = Math.max(1, Math.round(r.width));
    this.h = Math.max(1, Math.round(r.height));
    this.dpr = window.devicePixelRatio || 1;
    for (const c of [this.canvas, this.overlay]) {
      c.width = Math.round(this.w * this.dpr);
      c.height = Math.round(this.h * this.dpr);
      c.style.width = `${this.w}px`;
      c.style.height = `${this.h}px`;
    }
  }

  // ---- view

  fit() {
    if (!this.world) return;  // nothing shown (a file that did not decode)
    const [x0, y0, x1, y1] = this.world;
    const pad = this.mode === "file" ? 0.96 : 1;
    const scale = Math.min(this.w / (x1 - x0), this.h / (y1 - y0)) * pad;
    this.view = { scale, ox: this.w / 2 - scale * (x0 + x1) / 2, oy: this.h / 2 + scale * (y0 + y1) / 2 };
    this.fitScale = scale;
    this.requestDraw(true);
  }

  panBy(dx, dy) {
    this.view.ox += dx;
    this.view.oy += dy;
    this.requestDraw(false);
  }

  zoomAt(f, x, y) {
    if (!(f > 0) || !Number.isFinite(f)) return;
    const v = this.view;
    const scale = Math.min(Math.max(v.scale * f, 1e-12), 1e12);
    const k = scale / v.scale;
    v.ox = x - (x - v.ox) * k;
    v.oy = y - (y - v.oy) * k;
    v.scale = scale;
    this.requestDraw(false);
  }

  toWorld(px, py) { const v = this.view; return [(px - v.ox) / v.scale, (v.oy - py) / v.scale]; }
  viewMatrix(view = this.view) { return [view.scale, 0, 0, -view.scale, view.ox, view.oy]; }

  // A quick picture now (the last frame moved and scaled), the full drawing
  // when the view has stopped moving; `now` draws at once.
  requestDraw(now) {
    clearTimeout(this.timer);
    if (this.mode === "tiles") this.updateTiles();
    else this.updateReadout();
    this.timer = 0;
    if (now || !this.frame || !this.frameCovers()) { this.fullDraw(); return; }
    this.blit();
    this.timer = setTimeout(() => { this.timer = 0; this.fullDraw(); }, IDLE_MS);
  }

  // Whether the last full drawing, moved and scaled, still fills the stage
  // without blurring much: moved less than its margin, scaled less than 2x.
  frameCovers() {
    const f = this.frame, v = this.view;
    const k = v.scale / f.view.scale;
    if (!(k > 0.5 && k < 2)) return false;
    // where the frame's corners land now, in CSS pixels of the stage
    const x0 = v.ox - k * (f.mx + f.view.ox), y0 = v.oy - k * (f.my + f.view.oy);
    const x1 = x0 + k * (this.w + 2 * f.mx), y1 = y0 + k * (this.h + 2 * f.my);
    return x0 <= 0 && y0 <= 0 && x1 >= this.w && y1 >= this.h;
  }

  blit() {
    const ctx = this.canvas.getContext("2d");
    const f = this.frame, v = this.view;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    const k = v.scale / f.view.scale;
    // frame device pixel U shows the frame's CSS position U / dpr - margin
    const d = this.dpr;
    ctx.imageSmoothingEnabled = k !== 1;
    ctx.setTransform(k, 0, 0, k, (v.ox - k * (f.mx + f.view.ox)) * d, (v.oy - k * (f.my + f.view.oy)) * d);
    ctx.drawImage(f.canvas, 0, 0);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    this.drawOverlay();
    this.frameCount = (this.frameCount || 0) + 1;
  }

  fullDraw() {
    const t = performance.now();
    const mx = Math.round(this.w * MARGIN), my = Math.round(this.h * MARGIN);
    let f = this.frame;
    const W = Math.round((this.w + 2 * mx) * this.dpr), H = Math.round((this.h + 2 * my) * this.dpr);
    if (!f || f.canvas.width !== W || f.canvas.height !== H) {
      f = { canvas: document.createElement("canvas") };
      f.canvas.width = W; f.canvas.height = H;
    }
    f.mx = mx; f.my = my;
    f.view = { ...this.view };
    const ctx = f.canvas.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, W, H);
    const shifted = { scale: this.view.scale, ox: this.view.ox + mx, oy: this.view.oy + my };
    this.drawn = this.paint(ctx, shifted, this.w + 2 * mx, this.h + 2 * my, this.dpr);
    this.frame = f;
    this.blit();
    this.stats.fullDraws++;
    this.lastFullAt = performance.now();
    this.stats.lastDrawMs = performance.now() - t;
    // the first picture with everything in view (performance.now() counts from the navigation)
    if (!this.stats.idleAt && this.drawn.length && this.idle()) this.stats.idleAt = performance.now();
    if (this.pointer) this.pointerAt(...this.pointer);
  }

  // Draws what is in view onto `ctx` (a canvas context or an SvgContext) for
  // `view`, over `w` x `h` CSS pixels at `dpr` device pixels each. Returns
  // the scenes drawn with their placements, for hit testing.
  paint(ctx, view, w, h, dpr) {
    const vm = this.viewMatrix(view);
    const device = [dpr, 0, 0, dpr, 0, 0];
    const drawn = [];
    const one = (s, place, clip, key) => {
      const m = mul(device, mul(vm, place));
      ctx.save();
      ctx.setTransform(...m);
      const box = s.scene.box;
      if (clip) {
        // The tile's square (given in the tile's file coordinates) on whole
        // device pixels: neighbours meet without a seam of half-covered
        // pixels, and nothing is drawn along the tiles' edges.
        const [ax, ay] = apply(m, clip[0], clip[1]), [bx, by] = apply(m, clip[2], clip[3]);
        const x0 = Math.round(Math.min(ax, bx)), x1 = Math.round(Math.max(ax, bx));
        const y0 = Math.round(Math.min(ay, by)), y1 = Math.round(Math.max(ay, by));
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.beginPath();
        ctx.rect(x0, y0, x1 - x0, y1 - y0);
        ctx.clip();
        const tileBg = cssColor(s.scene.background);
        if (tileBg) {
          ctx.fillStyle = tileBg;
          ctx.fill();
        }
        ctx.setTransform(...m);
      }
      const bg = clip ? null : cssColor(s.scene.background);
      if (bg) {
        ctx.fillStyle = bg;
        ctx.beginPath();
        ctx.rect(box[0], box[1], box[2] - box[0], box[3] - box[1]);
        ctx.fill();
      }
      const hidden = new Set();
      s.scene.layers.forEach((l, i) => { if (this.hiddenNames.has(l.name)) hidden.add(i); });
      drawList(ctx, s.scene, s.scene.list, { hidden, cache: s.cache });
      ctx.restore();
      drawn.push({ s, place, clip, key });
    };
    if (this.mode === "file" && this.file) {
      one(this.file, [1, 0, 0, 1, 0, 0], null);
    } else if (this.mode === "tiles") {
      const { z, tiles } = this.tilesInView(view, w, h);
      for (const t of tiles) {
        const e = this.tiles.get(t.key);
        if (e && e.state === "done") { one(e.s, e.place, e.clip, t.key); continue; }
        // an enlarged ancestor stands in while the tile loads
        for (let up = 1; up <= 4 && !(e && e.state === "error"); ++up) {
          const az = t.z - up;
          if (az < this.minzoom) break;
          const a = this.tiles.get(`${az}/${t.x >> up}/${t.y >> up}`);
          if (a && a.state === "done") {
            const sq = tileSquare(t.z, t.x, t.y);
            const inv = invert(a.place);
            const [cx0, cy0] = apply(inv, sq[0], sq[1]);
            const [cx1, cy1] = apply(inv, sq[2], sq[3]);
            const c = [Math.max(Math.min(cx0, cx1), a.clip[0]), Math.max(Math.min(cy0, cy1), a.clip[1]),
              Math.min(Math.max(cx0, cx1), a.clip[2]), Math.min(Math.max(cy0, cy1), a.clip[3])];
            one(a.s, a.place, c);
            drawn.pop();
            break;
          }
        }
        if (e && e.state === "error") this.markFailed(ctx, mul(device, vm), t);
      }
      this.lastZoom = z;
    }
    return drawn;
  }

  markFailed(ctx, m, t) {
    const sq = tileSquare(t.z, t.x, t.y);
    ctx.save();
    ctx.setTransform(...m);
    const s = 1 / this.view.scale;
    ctx.beginPath();
    ctx.rect(sq[0], sq[1], sq[2] - sq[0], sq[3] - sq[1]);
    ctx.moveTo(sq[0], sq[1]); ctx.lineTo(sq[2], sq[3]);
    ctx.moveTo(sq[0], sq[3]); ctx.lineTo(sq[2], sq[1]);
    ctx.strokeStyle = "rgba(220,0,0,0.9)";
    ctx.lineWidth = 2 * s;
    ctx.setLineDash([6 * s, 4 * s]);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.translate((sq[0] + sq[2]) / 2, (sq[1] + sq[3]) / 2);
    ctx.scale(s, -s);
    ctx.font = "12px sans-serif";
    ctx.textAlign = "center";
    ctx.fillStyle = "rgb(200,0,0)";
    ctx.fillText(`tile ${t.key} does not decode`, 0, -4);
    ctx.restore();
  }

  // ---- tiles

  tileZoom(view) {
    // the zoom whose tiles show at least TILE_PIXELS wide
    const z = Math.floor(Math.log2(view.scale * 2 * EARTH / TILE_PIXELS));
    return Math.max(this.minzoom, Math.min(this.maxzoom, Number.isFinite(z) ? z : 0));
  }

  // The zoom that fits, not clamped to the tile set's range.
  fittingZoom(view) { return Math.floor(Math.log2(view.scale * 2 * EARTH / TILE_PIXELS)); }

  tilesInView(view, w, h) {
    const z = this.tileZoom(view);
    const n = 2 ** z, size = 2 * EARTH / n;
    // far out from the lowest zoom, its tiles would be too many and too small
    if (!(this.fittingZoom(view) >= this.minzoom - 2)) return { z, tiles: [] };
    const x0 = (0 - view.ox) / view.scale, x1 = (w - view.ox) / view.scale;
    const y1 = view.oy / view.scale, y0 = (view.oy - h) / view.scale;
    // the data's bounds too, so that nothing is asked for outside them
    const bx0 = Math.max(x0, this.world[0]), bx1 = Math.min(x1, this.world[2]);
    const by0 = Math.max(y0, this.world[1]), by1 = Math.min(y1, this.world[3]);
    const tiles = [];
    if (!(bx1 > bx0) || !(by1 > by0)) return { z, tiles };
    const tx0 = Math.max(0, Math.floor((bx0 + EARTH) / size)), tx1 = Math.min(n - 1, Math.floor((bx1 + EARTH) / size));
    const ty0 = Math.max(0, Math.floor((EARTH - by1) / size)), ty1 = Math.min(n - 1, Math.floor((EARTH - by0) / size));
    for (let y = ty0; y <= ty1 && tiles.length < 1024; ++y)
      for (let x = tx0; x <= tx1 && tiles.length < 1024; ++x) tiles.push({ z, x, y, key: `${z}/${x}/${y}` });
    return { z, tiles };
  }

  updateTiles() {
    const { tiles } = this.tilesInView(this.view, this.w, this.h);
    const wanted = new Set(tiles.map((t) => t.key));
    for (const [key, e] of this.tiles) {
      if (e.state === "loading" && !wanted.has(key)) {
        e.controller.abort();
        this.tiles.delete(key);
        this.aborted = (this.aborted || 0) + 1;
      }
    }
    for (const t of tiles) if (!this.tiles.has(t.key)) this.loadTile(t);
    this.trimTiles(wanted);
    this.updateReadout();
  }

  trimTiles(wanted) {
    if (this.tiles.size <= MAX_TILES) return;
    for (const [key, e] of this.tiles) {
      if (this.tiles.size <= MAX_TILES) break;
      if (!wanted.has(key) && e.state !== "loading") this.tiles.delete(key);
    }
  }

  async loadTile(t) {
    const controller = new AbortController();
    const entry = { state: "loading", controller };
    this.tiles.set(t.key, entry);
    let bytes = null;
    try {
      if (this.archive) bytes = await this.archive.tile(t.z, t.x, t.y, controller.signal);
      else {
        const res = await fetch(`/tiles/${t.z}/${t.x}/${t.y}`, { signal: controller.signal });
        if (res.status === 404) bytes = null;
        else if (!res.ok) throw new Error(`HTTP ${res.status}`);
        else bytes = new Uint8Array(await res.arrayBuffer());
      }
    } catch (e) {
      if (controller.signal.aborted) return;
      entry.state = "error";
      entry.error = e.message || String(e);
      this.tileDone();
      return;
    }
    if (controller.signal.aborted) return;
    if (!bytes || bytes.length === 0) { entry.state = "empty"; this.tileDone(); return; }
    const out = await this.timedDecode(bytes.slice());
    if (this.tiles.get(t.key) !== entry) return;
    if (out.error) {
      entry.state = "error";
      entry.error = out.error.message;
      this.tileDone();
      return;
    }
    const s = prepare(out.scene);
    entry.s = s;
    entry.clip = s.scene.box;
    entry.place = tilePlacement(s.scene, t);
    entry.clip = tileClip(entry.place, t);
    entry.state = "done";
    let added = false;
    for (const l of s.scene.layers) {
      if (!this.layers.some((k) => k.name === l.name)) {
        this.layers.push({ name: l.name, visible: l.visible });
        if (!l.visible) this.hiddenNames.add(l.name);
        added = true;
      }
    }
    if (added) this.buildLayerPanel();
    this.tileDone();
  }

  tileDone() {
    this.updateReadout();
    // a burst of tiles arriving draws once
    if (!this.tileTimer) {
      // while the view moves, arrived tiles show at most every 250 ms
      this.tileTimer = requestAnimationFrame(() => {
        this.tileTimer = 0;
        if (!this.timer || performance.now() - this.lastFullAt > 250) this.fullDraw();
      });
    }
  }

  // Nothing left to load or draw: the picture is the view's whole picture.
  idle() {
    if (!this.ready || this.timer || this.tileTimer) return false;
    if (this.mode !== "tiles" || !this.tiles) return true;
    const { tiles } = this.tilesInView(this.view, this.w, this.h);
    return tiles.every((t) => { const e = this.tiles.get(t.key); return e && e.state !== "loading"; });
  }

  updateReadout() {
    if (this.mode === "file") {
      if (this.fitScale) $("tile-readout").textContent = `zoom ${(this.view.scale / this.fitScale).toPrecision(3)}x`;
      return;
    }
    if (this.mode !== "tiles") return;
    const z = this.tileZoom(this.view);
    const shown = Math.log2(this.view.scale * 2 * EARTH / TILE_PIXELS);
    let loading = 0, failed = 0, done = 0;
    const { tiles } = this.tilesInView(this.view, this.w, this.h);
    for (const t of tiles) {
      const e = this.tiles.get(t.key);
      if (!e || e.state === "loading") ++loading;
      else if (e.state === "error") ++failed;
      else ++done;
    }
    const over = shown >= this.maxzoom + 1 ? ` (z ${this.maxzoom} enlarged)` : "";
    let text = `zoom ${shown.toFixed(1)} · tiles z ${z}${over} · ${tiles.length} in view, ${loading} loading`;
    if (!(this.fittingZoom(this.view) >= this.minzoom - 2)) text = `zoom ${shown.toFixed(1)} · zoom in to see the tiles (from zoom ${this.minzoom})`;
    if (failed) text += `, ${failed} failed`;
    if (this.pointer) {
      const [wx, wy] = this.toWorld(...this.pointer);
      const n = 2 ** z, size = 2 * EARTH / n;
      const tx = Math.floor((wx + EARTH) / size), ty = Math.floor((EARTH - wy) / size);
      if (tx >= 0 && ty >= 0 && tx < n && ty < n) {
        text += ` · tile ${z}/${tx}/${ty}`;
        const e = this.tiles.get(`${z}/${tx}/${ty}`);
        if (e && e.state === "error") text += `: ${e.error}`;
      }
    }
    $("tile-readout").textContent = text;
  }

  // ---- pointer, hover

  pointerAt(x, y) {
    this.pointer = [x, y];
    const [wx, wy] = this.toWorld(x, y);
    const digits = Math.max(0, Math.min(12, Math.ceil(Math.log10(Math.max(this.view.scale, 1e-12))) + 1));
    let text;
    if (this.mode === "file") {
      const sc = this.file ? this.file.scene : null;
      if (sc && sc.world) {
        const b = sc.box, w = sc.world;
        const gx = w.xmin + (wx - b[0]) * (w.xmax - w.xmin) / (b[2] - b[0]);
        const gy = w.ymin + (wy - b[1]) * (w.ymax - w.ymin) / (b[3] - b[1]);
        const d = Math.max(0, Math.min(12, digits + Math.ceil(Math.log10((b[2] - b[0]) / Math.abs(w.xmax - w.xmin || 1)))));
        text = `${gx.toFixed(d)}, ${gy.toFixed(d)}${sc.crs ? ` (${shortCrs(sc.crs)})` : ""}`;
      } else {
        text = `${wx.toFixed(digits)}, ${wy.toFixed(digits)}`;
      }
    } else {
      const [lon, lat] = mercatorToLonLat(wx, wy);
      text = `${wx.toFixed(Math.max(0, digits))}, ${wy.toFixed(Math.max(0, digits))} (EPSG:3857) · ${lon.toFixed(5)}°, ${lat.toFixed(5)}°`;
    }
    $("pointer").textContent = text;
    this.setHover(this.hitTest(x, y));
    this.updateReadout();
  }

  hitTest(x, y) {
    if (!this.hitCtx) this.hitCtx = document.createElement("canvas").getContext("2d");
    const ctx = this.hitCtx;
    const vm = this.viewMatrix();
    for (let d = this.drawn.length - 1; d >= 0; --d) {
      const { s, place, clip } = this.drawn[d];
      const m = mul(vm, place);
      const inv = invert(m);
      const [fx, fy] = apply(inv, x, y);
      if (clip && !(fx >= clip[0] && fx <= clip[2] && fy >= clip[1] && fy <= clip[3])) continue;
      const tol = HIT_PIXELS / Math.hypot(m[0], m[1]);
      const sc = s.scene;
      const hiddenLayer = (l) => l >= 0 && l < sc.layers.length && this.hiddenNames.has(sc.layers[l].name);
      ctx.setTransform(...m);
      const items = sc.list.items;
      // topmost first: the object of the last item drawn under the pointer
      for (let i = items.length - ITEM_STRIDE; i >= 0; i -= ITEM_STRIDE) {
        const o = items[i + 3];
        if (o < 0 || hiddenLayer(items[i + 2])) continue;
        const obj = sc.objects[o];
        const bb = obj && obj.bbox;
        if (!bb || fx < bb[0] - tol || fx > bb[2] + tol || fy < bb[1] - tol || fy > bb[3] + tol) continue;
        if (this.itemHit(ctx, s, i, x, y, tol)) return { s, place, object: o };
      }
    }
    return null;
  }

  itemHit(ctx, s, i, x, y, tol) {
    const sc = s.scene, it = sc.list.items;
    const kind = it[i];
    if (kind !== Item.PATH) return true;  // texts, images, shapes: their box is enough
    const style = sc.styles[it[i + 1]];
    const path = pathOf(sc.list, i, s.cache);
    if (it[i + 7] & Flag.FILL) return ctx.isPointInPath(path, x, y, it[i + 7] & Flag.EVENODD ? "evenodd" : "nonzero");
    ctx.lineWidth = Math.max(style ? style.width : 0, 2 * tol);
    return ctx.isPointInStroke(path, x, y);
  }

  setHover(h) {
    const same = (a, b) => a === b || (a && b && a.s === b.s && a.object === b.object);
    if (same(h, this.hover)) return;
    this.hover = h;
    const el = $("object"), info = $("object-info");
    info.textContent = "";
    if (!h) { el.textContent = ""; info.textContent = "(nothing)"; }
    else {
      const obj = h.s.scene.objects[h.object];
      const layer = h.s.scene.layers[obj.layer];
      const show = (v) => (Array.isArray(v) ? `[${v.map(show).join(", ")}]` : String(v));
      const attrs = obj.attributes ? Object.entries(obj.attributes) : [];
      let text = obj.name;
      if (layer) text = `${layer.name}: ${text}`;
      if (attrs.length) text += ` — ${attrs.map(([k, v]) => `${k}=${show(v)}`).join(", ")}`;
      el.textContent = text;
      el.title = text;
      const name = document.createElement("div");
      name.className = "name";
      name.textContent = obj.name;
      info.append(name);
      const dl = document.createElement("dl");
      const row = (k, v) => {
        const dt = document.createElement("dt"), dd = document.createElement("dd");
        dt.textContent = k; dd.textContent = v;
        dl.append(dt, dd);
      };
      if (layer) row("layer", layer.name);
      for (const [k, v] of attrs) row(k, show(v));
      info.append(dl);
    }
    this.drawOverlay();
  }

  drawOverlay() {
    const ctx = this.overlay.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.overlay.width, this.overlay.height);
    const h = this.hover;
    if (!h) return;
    // In a tile set an object cut by the tiles is one in each: the pieces
    // of the same name in the same layer are outlined together, each
    // within its tile.
    const pieces = [{ s: h.s, place: h.place, clip: null, object: h.object }];
    if (this.mode === "tiles") {
      const obj = h.s.scene.objects[h.object], layer = h.s.scene.layers[obj.layer];
      for (const d of this.drawn) {
        const objs = d.s.scene.objects;
        for (let o = 0; o < objs.length; ++o) {
          if (d.s === h.s && o === h.object) { pieces[0].clip = d.clip; continue; }
          const l = d.s.scene.layers[objs[o].layer];
          if (objs[o].name === obj.name && (l && l.name) === (layer && layer.name)) pieces.push({ s: d.s, place: d.place, clip: d.clip, object: o });
        }
      }
    }
    for (const p of pieces) {
      const m = mul([this.dpr, 0, 0, this.dpr, 0, 0], mul(this.viewMatrix(), p.place));
      ctx.save();
      ctx.setTransform(...m);
      if (p.clip) {
        ctx.beginPath();
        ctx.rect(p.clip[0], p.clip[1], p.clip[2] - p.clip[0], p.clip[3] - p.clip[1]);
        ctx.clip();
      }
      const px = 1 / Math.hypot(m[0], m[1]);
      const sc = p.s.scene, it = sc.list.items;
      const items = p.s.objectItems.get(p.object) || [];
      ctx.beginPath();
      for (const i of items) if (it[i] === Item.PATH) tracePath(ctx, sc.list, it[i + 4], it[i + 5], it[i + 6]);
      const bb = sc.objects[p.object].bbox;
      if (!items.some((i) => it[i] === Item.PATH) && bb) ctx.rect(bb[0], bb[1], bb[2] - bb[0], bb[3] - bb[1]);
      ctx.lineJoin = "round";
      ctx.strokeStyle = "rgba(255,255,255,0.9)";
      ctx.lineWidth = 5 * px * this.dpr;
      ctx.stroke();
      ctx.strokeStyle = "rgba(230,0,160,1)";
      ctx.lineWidth = 2.5 * px * this.dpr;
      ctx.stroke();
      ctx.restore();
    }
  }

  // ---- saving

  download(blob, name) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  baseName() { return (this.info.name || "view").replace(/\.[^.]*$/, "") || "view"; }

  renderPng() {
    const c = document.createElement("canvas");
    c.width = Math.round(this.w * this.dpr);
    c.height = Math.round(this.h * this.dpr);
    this.paint(c.getContext("2d"), this.view, this.w, this.h, this.dpr);
    return c;
  }

  savePng() { this.renderPng().toBlob((b) => this.download(b, `${this.baseName()}-view.png`), "image/png"); }

  renderSvg() {
    const ctx = new SvgContext(this.w, this.h);
    this.paint(ctx, this.view, this.w, this.h, 1);
    return ctx.document();
  }

  saveSvg() { this.download(new Blob([this.renderSvg()], { type: "image/svg+xml" }), `${this.baseName()}-view.svg`); }
}

// ---------------------------------------------------------------------------
// Web Mercator

function lonLatToMercator(lon, lat) {
  const l = Math.max(-85.0511287798, Math.min(85.0511287798, lat));
  return [lon * EARTH / 180, Math.log(Math.tan((90 + l) * Math.PI / 360)) * EARTH / Math.PI];
}

function mercatorToLonLat(x, y) {
  return [x * 180 / EARTH, Math.atan(Math.exp(y * Math.PI / EARTH)) * 360 / Math.PI - 90];
}

function tileSquare(z, x, y) {
  const size = 2 * EARTH / 2 ** z;
  return [-EARTH + x * size, EARTH - (y + 1) * size, -EARTH + (x + 1) * size, EARTH - y * size];
}

// file -> world (metres) of a tile's scene: its world window when it has
// one in metres, else its box over the tile's square.
function tilePlacement(scene, t) {
  const w = scene.world;
  if (w && Number.isFinite(w.xmin) && w.xmax > w.xmin && w.ymax > w.ymin && (!scene.crs || /3857|900913|Mercator/i.test(scene.crs))) {
    return boxMatrix(scene.box, [w.xmin, w.ymin, w.xmax, w.ymax]);
  }
  return boxMatrix(scene.box, tileSquare(t.z, t.x, t.y));
}

// The tile's square in the tile's file coordinates: drawing stops at it, so
// that what the tile holds beyond it (its buffer) does not draw twice.
function tileClip(place, t) {
  const sq = tileSquare(t.z, t.x, t.y);
  const inv = invert(place);
  const [x0, y0] = apply(inv, sq[0], sq[1]);
  const [x1, y1] = apply(inv, sq[2], sq[3]);
  return [Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1), Math.max(y0, y1)];
}

function shortCrs(crs) {
  const s = String(crs);
  if (s.length < 40) return s;
  const m = /(?:ID|AUTHORITY)\[\s*"([A-Za-z]+)"\s*,\s*"?(\d+)"?\s*\]\s*\]?\s*$/.exec(s) || /"([A-Z]+)",\s*(\d+)\s*\]\s*\]\s*$/.exec(s);
  if (m) return `${m[1]}:${m[2]}`;
  const n = /^\w+\[\s*"([^"]+)"/.exec(s);
  return n ? n[1] : `${s.slice(0, 37)}...`;
}

const viewer = new Viewer();
window.kzvview = viewer;   // for the browser tests and the benchmark
viewer.start().catch((e) => {
  viewer.showMessage(`The viewer failed: ${e.message || e}`);
  viewer.ready = true;
});
