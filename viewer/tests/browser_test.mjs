// browser_test.mjs - kzvview in headless Chromium.
//
//   node browser_test.mjs --kzvview PATH --cases CASES.json --work DIR [--chromium PATH]
//
// CASES.json comes from make_fixtures.py. For each file and tile set the
// page's picture of a fixed view is compared with kzv2svg's SVG of the same
// view, drawn by the same browser: at most MAX_BAD_FRACTION of the pixels of
// the drawing may differ by more than BAD_LEVEL (of 255) in a channel, the
// mean difference may not pass MAX_MEAN, and no BLOCK x BLOCK square's mean
// difference MAX_BLOCK (a misplaced text or a line drawn without its dashes
// is local: the block sees it where the means over the picture do not).
// Then: a hidden layer, hovering, panning and zooming, seams between tiles,
// cancelled and failed tiles, damaged files, the server's refusals, the
// command line's errors, and no request to another host. Stops by itself
// (TIME_LIMIT_MS).
import puppeteer from "puppeteer-core";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const BAD_LEVEL = 64;
const MAX_BAD_FRACTION = 0.001;
const MAX_MEAN = 1.5;
const BLOCK = 16;
const MAX_BLOCK = 20;
const TIME_LIMIT_MS = 90000;
const VIEWPORT = { width: 1000, height: 720 };

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith("--")) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const KZVVIEW = args.kzvview;
const CASES = JSON.parse(fs.readFileSync(args.cases, "utf8"));
const WORK = args.work;
const CHROMIUM = args.chromium || "/usr/bin/chromium";
fs.mkdirSync(WORK, { recursive: true });

let failures = 0, passes = 0;
const servers = new Set();
let browser = null;

function check(ok, what, detail = "") {
  if (ok) { passes++; console.log(`ok    ${what}`); }
  else { failures++; console.log(`FAIL  ${what}${detail ? `\n      ${detail}` : ""}`); }
  return ok;
}

const deadline = setTimeout(() => {
  console.log(`FAIL  the suite took longer than ${TIME_LIMIT_MS / 1000} s`);
  cleanup().finally(() => process.exit(1));
}, TIME_LIMIT_MS);

async function cleanup() {
  for (const s of servers) s.proc.kill("SIGKILL");
  if (browser) await browser.close().catch(() => {});
}

// ---------------------------------------------------------------------------
// kzvview

function run(argv, { firstLine = true, timeout = 10000 } = {}) {
  const proc = spawn("/usr/bin/python3", [KZVVIEW, ...argv], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const server = { proc, exited, get stdout() { return out; }, get stderr() { return err; } };
  if (!firstLine) return server;
  servers.add(server);
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`kzvview ${argv.join(" ")} printed no URL: ${err}`)), timeout);
    const poll = () => {
      const nl = out.indexOf("\n");
      if (nl >= 0) { clearTimeout(t); server.url = out.slice(0, nl); server.port = +new URL(server.url).port; resolve(server); return; }
      setTimeout(poll, 20);
    };
    exited.then(({ code }) => { if (out.indexOf("\n") < 0) { clearTimeout(t); reject(new Error(`kzvview exited ${code}: ${err}`)); } });
    poll();
  });
}

async function stop(server) {
  server.proc.kill("SIGINT");
  const r = await server.exited;
  servers.delete(server);
  return r;
}

// A request as the client writes it, on a raw socket: nothing normalised.
function rawRequest(port, lines, host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, host);
    let data = "";
    sock.on("data", (d) => { data += d; });
    sock.on("end", () => {
      const status = +(/^HTTP\/1\.[01] (\d+)/.exec(data) || [0, 0])[1];
      const [head, ...body] = data.split("\r\n\r\n");
      resolve({ status, head, body: body.join("\r\n\r\n") });
    });
    sock.on("error", reject);
    sock.write(`${lines.join("\r\n")}\r\nConnection: close\r\n\r\n`);
  });
}

// ---------------------------------------------------------------------------
// the page

async function openPage(server) {
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  const requests = [], problems = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(server.url);
  await page.waitForFunction("window.kzvview && window.kzvview.ready", { timeout: 10000 });
  await settle(page);
  return { page, requests, problems };
}

async function settle(page) {
  await page.waitForFunction("window.kzvview.idle()", { timeout: 10000, polling: 20 });
}

function svgSized(svg, w, h) {
  // the root element's size becomes the destination rectangle's
  return svg.replace(/<svg\b[^>]*>/, (tag) => tag
    .replace(/\swidth="[^"]*"/, ` width="${w}"`).replace(/\sheight="[^"]*"/, ` height="${h}"`));
}

// The page's picture against references drawn from SVGs: `refs` as
// [{svg, key}] (key null for a file: its box; else a tile's key).
async function compare(page, refs, label) {
  const result = await page.evaluate(async (refs, BAD_LEVEL, BLOCK) => {
    const v = window.kzvview, dpr = v.dpr;
    const W = v.canvas.width, H = v.canvas.height;
    const vm = [v.view.scale, 0, 0, -v.view.scale, v.view.ox, v.view.oy];
    const ap = (m, x, y) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
    const mul = (m, n) => [m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1], m[0] * n[2] + m[2] * n[3],
      m[1] * n[2] + m[3] * n[3], m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5]];
    const white = (c) => { const x = c.getContext("2d"); x.fillStyle = "#fff"; x.fillRect(0, 0, W, H); return x; };
    const a = document.createElement("canvas"); a.width = W; a.height = H;
    const ac = white(a); ac.drawImage(v.canvas, 0, 0);
    const b = document.createElement("canvas"); b.width = W; b.height = H;
    const bc = white(b);
    let region = [W, H, 0, 0];
    const grow = (x0, y0, x1, y1) => { region = [Math.min(region[0], x0), Math.min(region[1], y0), Math.max(region[2], x1), Math.max(region[3], y1)]; };
    for (const ref of refs) {
      const d = ref.key === null ? v.drawn[0] : v.drawn.find((e) => e.key === ref.key);
      if (!d) return { error: `nothing drawn for ${ref.key}` };
      const m = mul(vm, d.place);
      const box = d.s.scene.box;
      const [x0, y1] = ap(m, box[0], box[1]), [x1, y0] = ap(m, box[2], box[3]);
      const w = (x1 - x0) * dpr, h = (y1 - y0) * dpr;
      const svg = ref.svg.replace(/<svg\b[^>]*>/, (tag) => tag
        .replace(/\swidth="[^"]*"/, ` width="${w}"`).replace(/\sheight="[^"]*"/, ` height="${h}"`));
      const img = new Image();
      img.src = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
      await img.decode();
      bc.save();
      let c = [x0, y0, x1, y1];
      if (d.clip) {
        const [cx0, cy1] = ap(m, d.clip[0], d.clip[1]), [cx1, cy0] = ap(m, d.clip[2], d.clip[3]);
        c = [cx0, cy0, cx1, cy1];
        bc.beginPath(); bc.rect(cx0 * dpr, cy0 * dpr, (cx1 - cx0) * dpr, (cy1 - cy0) * dpr); bc.clip();
      }
      bc.drawImage(img, x0 * dpr, y0 * dpr, w, h);
      bc.restore();
      grow(c[0] * dpr, c[1] * dpr, c[2] * dpr, c[3] * dpr);
    }
    // whole pixels inside the drawing and the stage
    const r = [Math.max(0, Math.ceil(region[0]) + 1), Math.max(0, Math.ceil(region[1]) + 1),
      Math.min(W, Math.floor(region[2]) - 1), Math.min(H, Math.floor(region[3]) - 1)];
    if (!(r[2] > r[0] && r[3] > r[1])) return { error: `nothing of the drawing in view: ${region}` };
    const pa = ac.getImageData(r[0], r[1], r[2] - r[0], r[3] - r[1]).data;
    const pb = bc.getImageData(r[0], r[1], r[2] - r[0], r[3] - r[1]).data;
    let bad = 0, sum = 0, inked = 0;
    const rw = r[2] - r[0], bw = Math.ceil(rw / BLOCK), blocks = new Float64Array(bw * Math.ceil((r[3] - r[1]) / BLOCK));
    for (let i = 0; i < pa.length; i += 4) {
      const d = Math.max(Math.abs(pa[i] - pb[i]), Math.abs(pa[i + 1] - pb[i + 1]), Math.abs(pa[i + 2] - pb[i + 2]));
      sum += d;
      if (d > BAD_LEVEL) ++bad;
      if (pb[i] < 250 || pb[i + 1] < 250 || pb[i + 2] < 250) ++inked;
      const p = i / 4, x = p % rw, y = (p - x) / rw;
      blocks[Math.floor(y / BLOCK) * bw + Math.floor(x / BLOCK)] += d;
    }
    const n = pa.length / 4;
    const worst = Math.max(...blocks) / (BLOCK * BLOCK);
    return { bad, n, mean: sum / n, worst, inked, region: r, page: a.toDataURL(), ref: b.toDataURL() };
  }, refs, BAD_LEVEL, BLOCK);
  if (result.error) return check(false, label, result.error);
  const frac = result.bad / result.n;
  const ok = frac <= MAX_BAD_FRACTION && result.mean <= MAX_MEAN && result.worst <= MAX_BLOCK && result.inked > 0;
  const stem = path.join(WORK, label.replace(/[^A-Za-z0-9]+/g, "-"));
  if (!ok || process.env.KZV_VIEW_KEEP) {
    fs.writeFileSync(`${stem}-page.png`, Buffer.from(result.page.split(",")[1], "base64"));
    fs.writeFileSync(`${stem}-kzv2svg.png`, Buffer.from(result.ref.split(",")[1], "base64"));
  }
  return check(ok, `${label}: ${(100 * frac).toFixed(3)}% of ${result.n} pixels differ by more than ${BAD_LEVEL}, ` +
    `mean ${result.mean.toFixed(2)}, worst ${BLOCK}x${BLOCK} block ${result.worst.toFixed(1)}`,
    ok ? "" : `pictures in ${stem}-page.png and ${stem}-kzv2svg.png`);
}

// Pixels of the stage's canvas, as numbers the test can compare.
async function pixels(page) {
  return page.evaluate(() => {
    const c = window.kzvview.canvas;
    const x = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    return { w: c.width, h: c.height, dpr: window.kzvview.dpr, data: Array.from(x.data) };
  });
}

// How far `b` is `a` moved by (dx, dy) device pixels: the share of the
// overlapping pixels that differ by more than BAD_LEVEL.
function shiftedDifference(a, b, dx, dy) {
  let bad = 0, n = 0, ink = 0;
  const m = 4;
  for (let y = Math.max(m, dy + m); y < Math.min(a.h - m, a.h + dy - m); ++y) {
    for (let x = Math.max(m, dx + m); x < Math.min(a.w - m, a.w + dx - m); ++x) {
      const i = 4 * (y * b.w + x), j = 4 * ((y - dy) * a.w + (x - dx));
      let d = 0;
      for (let k = 0; k < 4; ++k) d = Math.max(d, Math.abs(b.data[i + k] - a.data[j + k]));
      if (d > BAD_LEVEL) ++bad;
      if (a.data[j + 3] > 0) ++ink;
      ++n;
    }
  }
  return { frac: bad / Math.max(1, n), ink };
}

function checkRequests(label, server, requests) {
  const origin = new URL(server.url).origin;
  const foreign = requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith("blob:") && !u.startsWith("data:"));
  check(foreign.length === 0 && requests.length > 0, `${label}: all ${requests.length} requests go to ${origin}`, foreign.join(", "));
}

// ---------------------------------------------------------------------------
// the cases

async function fileCase(c) {
  const server = await run([c.path, "--no-browser"]);
  const { page, requests, problems } = await openPage(server);
  const svg = fs.readFileSync(c.svg, "utf8");
  await compare(page, [{ svg, key: null }], `${c.name}: whole drawing`);
  // zoomed in twice about the centre: the same picture at four times the size
  await page.keyboard.press("+");
  await page.keyboard.press("+");
  await settle(page);
  await compare(page, [{ svg, key: null }], `${c.name}: zoomed in 4x`);
  await exportCase(page, c.name);
  await page.click("#fit");
  await settle(page);

  if (c.hover) {
    const at = await page.evaluate(([lon, lat]) => {
      const v = window.kzvview, sc = v.file.scene, b = sc.box, w = sc.world;
      const fx = b[0] + (lon - w.xmin) * (b[2] - b[0]) / (w.xmax - w.xmin);
      const fy = b[1] + (lat - w.ymin) * (b[3] - b[1]) / (w.ymax - w.ymin);
      const r = v.stage.getBoundingClientRect();
      return [r.left + v.view.scale * fx + v.view.ox, r.top - v.view.scale * fy + v.view.oy];
    }, c.hover.lonlat);
    await page.mouse.move(at[0], at[1]);
    await page.waitForFunction((n) => document.getElementById("object").textContent.includes(n), { timeout: 3000 }, c.hover.name)
      .catch(() => {});
    const named = await page.$eval("#object", (e) => e.textContent);
    const pointer = await page.$eval("#pointer", (e) => e.textContent);
    const outlined = await page.evaluate(() => {
      const o = window.kzvview.overlay;
      const d = o.getContext("2d").getImageData(0, 0, o.width, o.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i]) ++n;
      return n;
    });
    check(named.includes(c.hover.name) && named.includes(c.hover.attribute) && outlined > 50,
      `${c.name}: hovering names "${c.hover.name}" with its attributes and outlines it`, `shown: "${named}", ${outlined} outline pixels`);
    const [lon, lat] = pointer.split(/[ ,]+/).map(Number);
    check(Math.abs(lon - c.hover.lonlat[0]) < 0.5 && Math.abs(lat - c.hover.lonlat[1]) < 0.5 && /EPSG:4326/.test(pointer),
      `${c.name}: pointer position in world coordinates with the CRS`, pointer);
  }
  checkRequests(c.name, server, requests);
  check(problems.length === 0, `${c.name}: no script errors`, problems.join("; "));
  await page.close();
  const exit = await stop(server);
  check(exit.code === 0, `${c.name}: kzvview ends cleanly on Ctrl-C`, JSON.stringify(exit));
}

// The saved PNG and the saved SVG (drawn by the browser) are the picture
// shown, within the tolerance (for the PNG a tenth of its share of pixels
// and a mean difference of at most 1).
async function exportCase(page, name) {
  const r = await page.evaluate(async (BAD_LEVEL) => {
    const v = window.kzvview;
    const W = v.canvas.width, H = v.canvas.height;
    const flat = (c) => { const x = document.createElement("canvas"); x.width = W; x.height = H;
      const g = x.getContext("2d"); g.fillStyle = "#fff"; g.fillRect(0, 0, W, H); g.drawImage(c, 0, 0, W, H); return g.getImageData(0, 0, W, H).data; };
    const shown = flat(v.canvas), png = flat(v.renderPng());
    const text = v.renderSvg();
    const img = new Image();
    img.src = URL.createObjectURL(new Blob([text], { type: "image/svg+xml" }));
    await img.decode();
    const svg = flat(img);
    let pngDiff = 0, pngMax = 0, bad = 0, sum = 0;
    for (let i = 0; i < shown.length; i += 4) {
      let d = 0, e = 0;
      for (let k = 0; k < 3; ++k) { d = Math.max(d, Math.abs(shown[i + k] - png[i + k])); e = Math.max(e, Math.abs(shown[i + k] - svg[i + k])); }
      if (d > BAD_LEVEL) ++pngDiff;
      pngMax += d;
      if (e > BAD_LEVEL) ++bad;
      sum += e;
    }
    return { pngDiff: pngDiff / (shown.length / 4), pngMean: pngMax / (shown.length / 4), bad: bad / (shown.length / 4), mean: sum / (shown.length / 4), bytes: text.length };
  }, BAD_LEVEL);
  // drawn afresh at the view's size rather than copied from the frame: the
  // same but for pattern and gradient pixels sampled at other device phases
  check(r.pngDiff <= MAX_BAD_FRACTION / 10 && r.pngMean <= 1,
    `${name}: the saved PNG is the picture shown: ${(100 * r.pngDiff).toFixed(3)}% differ, mean ${r.pngMean.toFixed(2)}`);
  check(r.bad <= MAX_BAD_FRACTION && r.mean <= MAX_MEAN,
    `${name}: the saved SVG (${r.bytes} bytes) draws the picture shown: ${(100 * r.bad).toFixed(3)}% differ, mean ${r.mean.toFixed(2)}`);
}

async function layerCase(c) {
  const server = await run([c.path, "--no-browser"]);
  const { page } = await openPage(server);
  const svg = fs.readFileSync(c.svg, "utf8");
  const layers = await page.evaluate(() => window.kzvview.layers.map((l) => l.name));
  const before = await pixels(page);
  // the layer whose hiding changes most: the second, or the first
  const k = layers.length > 1 ? 1 : 0;
  await page.click(`input[data-layer="${k}"]`);
  await settle(page);
  const after = await pixels(page);
  let n = 0;
  for (let i = 0; i < before.data.length; i += 4) if (before.data[i + 3] !== after.data[i + 3] || before.data[i] !== after.data[i]) ++n;
  // kzv2svg's picture with that layer's group not displayed
  let seen = -1;
  const hidden = svg.replace(/<g class="layer"/g, (m) => (++seen === k ? `${m} display="none"` : m));
  check(n > 100, `${c.name}: hiding layer "${layers[k]}" removes ${n} pixels`);
  await compare(page, [{ svg: hidden, key: null }], `${c.name}: layer "${layers[k]}" hidden, the rest as kzv2svg draws it`);
  await page.click(`input[data-layer="${k}"]`);
  await settle(page);
  const again = await pixels(page);
  check(shiftedDifference(before, again, 0, 0).frac === 0, `${c.name}: showing it again restores the picture`);

  // panning: a drag moves the picture with the pointer; arrow keys move it
  const r = await page.evaluate(() => { const b = window.kzvview.stage.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
  const cx = r[0] + r[2] / 2, cy = r[1] + r[3] / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  for (let i = 1; i <= 8; ++i) await page.mouse.move(cx + 10 * i, cy + 5 * i);
  await page.mouse.up();
  await settle(page);
  const dragged = await pixels(page);
  const s1 = shiftedDifference(before, dragged, 80 * before.dpr, 40 * before.dpr);
  check(s1.frac < 0.002 && s1.ink > 1000, `${c.name}: dragging by (80, 40) moves the picture by (80, 40)`, `${(100 * s1.frac).toFixed(3)}% differ`);
  await page.keyboard.press("ArrowLeft");
  await settle(page);
  const keyed = await pixels(page);
  const step = Math.round(0.1 * Math.min(r[2], r[3]));
  const s2 = shiftedDifference(dragged, keyed, step * before.dpr, 0);
  check(s2.frac < 0.002, `${c.name}: the left arrow key moves the picture right by ${step} pixels`, `${(100 * s2.frac).toFixed(3)}% differ`);
  // the wheel zooms about the pointer: the world point under it stays
  const w0 = await page.evaluate((x, y) => window.kzvview.toWorld(x, y), 200, 150);
  await page.mouse.move(r[0] + 200, r[1] + 150);
  await page.mouse.wheel({ deltaY: -300 });
  await settle(page);
  const z = await page.evaluate((x, y) => [window.kzvview.toWorld(x, y), window.kzvview.view.scale], 200, 150);
  const span = await page.evaluate(() => window.kzvview.world[2] - window.kzvview.world[0]);
  check(Math.hypot(z[0][0] - w0[0], z[0][1] - w0[1]) < 1e-9 * span && z[1] > 0,
    `${c.name}: the wheel zooms about the pointer`);
  // a pinch: two fingers from 100 to 200 pixels apart about a point zoom
  // in 2x about it
  await page.keyboard.press("0");
  await settle(page);
  const cdp = await page.createCDPSession();
  const mid = [r[0] + r[2] / 2 - 40, r[1] + r[3] / 2 + 20];
  const before2 = await page.evaluate((x, y) => [window.kzvview.toWorld(x, y), window.kzvview.view.scale], mid[0] - r[0], mid[1] - r[1]);
  const touch = (type, d) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] :
    [{ x: mid[0] - d, y: mid[1], id: 1 }, { x: mid[0] + d, y: mid[1], id: 2 }] });
  await touch("touchStart", 50);
  for (let d = 55; d <= 100; d += 5) await touch("touchMove", d);
  await touch("touchEnd", 100);
  await settle(page);
  const after2 = await page.evaluate((x, y) => [window.kzvview.toWorld(x, y), window.kzvview.view.scale], mid[0] - r[0], mid[1] - r[1]);
  const ratio = after2[1] / before2[1];
  check(Math.abs(ratio - 2) < 0.01 && Math.hypot(after2[0][0] - before2[0][0], after2[0][1] - before2[0][1]) < 1e-6 * span,
    `${c.name}: a pinch from 100 to 200 pixels zooms in 2x about its centre`, `scale x${ratio.toFixed(3)}`);
  await page.keyboard.press("0");
  await settle(page);
  await compare(page, [{ svg, key: null }], `${c.name}: back to the whole drawing`);
  await page.close();
  await stop(server);
}

async function tileCase(c) {
  const server = await run([c.path, "--no-browser"]);
  const { page, requests, problems } = await openPage(server);
  const refsInView = async () => {
    const keys = await page.evaluate(() => window.kzvview.drawn.map((d) => d.key));
    return keys.map((key) => ({ key, svg: fs.readFileSync(path.join(c.svgs, ...key.split("/")) + ".kzv.svg", "utf8") }));
  };
  const r0 = await refsInView();
  check(r0.length > 1, `${c.name}: ${r0.length} tiles in view (${r0.map((r) => r.key).join(" ")})`);
  const asked = () => requests.map((u) => (/\/tiles\/(\d+\/\d+\/\d+)$/.exec(u) || [])[1]).filter(Boolean);
  if (!c.path.endsWith(".pmtiles")) {
    check(asked().sort().join() === r0.map((r) => r.key).sort().join(), `${c.name}: the tiles asked for are those in view`,
      asked().join(" "));
  }
  await compare(page, r0, `${c.name}: whole map`);
  await seams(page, c.name);
  await exportCase(page, c.name);
  // Brazil, in the tile under the pointer
  const at = await page.evaluate(([lon, lat]) => {
    const E = 20037508.342789244, v = window.kzvview, r = v.stage.getBoundingClientRect();
    const mx = lon * E / 180, my = Math.log(Math.tan((90 + lat) * Math.PI / 360)) * E / Math.PI;
    return [r.left + v.view.scale * mx + v.view.ox, r.top - v.view.scale * my + v.view.oy];
  }, [-52, -12]);
  await page.mouse.move(at[0], at[1]);
  await page.waitForFunction(() => document.getElementById("object").textContent.includes("Brazil"), { timeout: 3000 }).catch(() => {});
  const named = await page.$eval("#object", (e) => e.textContent);
  const readout0 = await page.$eval("#tile-readout", (e) => e.textContent);
  check(/Brazil/.test(named) && /tile 1\/0\/1/.test(readout0), `${c.name}: hovering names the object and the tile under the pointer`,
    `"${named}", "${readout0}"`);
  // beyond the highest zoom: its tiles enlarged
  for (let i = 0; i < 3; ++i) await page.keyboard.press("+");
  await settle(page);
  const r1 = await refsInView();
  const readout = await page.$eval("#tile-readout", (e) => e.textContent);
  check(/enlarged/.test(readout), `${c.name}: the readout says the tiles are enlarged`, readout);
  if (!c.path.endsWith(".pmtiles")) {
    check(asked().every((k) => +k.split("/")[0] <= 1), `${c.name}: nothing asked for beyond the highest zoom`, asked().join(" "));
  }
  await compare(page, r1, `${c.name}: zoomed past the highest zoom`);
  checkRequests(c.name, server, requests);
  check(problems.length === 0, `${c.name}: no script errors`, problems.join("; "));
  await page.close();
  await stop(server);
}

// Where the tiles of zoom 1 meet (x = 0 and y = 0 in Web Mercator), the
// pixels on either side of the seam are those of the surface they lie in:
// no line, no half-covered pixels. Probed over the rows (columns) where the
// surface is uniform a few pixels to both sides; borders that cross there
// count as well, so the same probe a few pixels off the seam gives the rate
// that borders make, which the seam may pass by 3 points at most (seams of
// half-covered pixels make it 50%).
async function seams(page, name) {
  const r = await page.evaluate(() => {
    const v = window.kzvview, c = v.canvas, dpr = v.dpr;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const px = (x, y) => { const i = 4 * (y * c.width + x); return [d[i], d[i + 1], d[i + 2], d[i + 3]]; };
    const diff = (a, b) => Math.max(...a.map((u, k) => Math.abs(u - b[k])));
    const rate = (dx, dy) => {
      const sx = Math.round(v.view.ox * dpr) + dx, sy = Math.round(v.view.oy * dpr) + dy;
      let uniform = 0, broken = 0;
      const probe = (at) => {
        const a = at(-3), b = at(2);
        if (a[3] === 0 || diff(a, b) > 2) return;
        ++uniform;
        if (diff(at(-1), a) > 8 || diff(at(0), b) > 8) ++broken;
      };
      for (let y = 0; y < c.height; ++y) if (sx > 4 && sx < c.width - 4) probe((k) => px(sx + k, y));
      for (let x = 0; x < c.width; ++x) if (sy > 4 && sy < c.height - 4) probe((k) => px(x, sy + k));
      return { uniform, broken, rate: broken / Math.max(1, uniform) };
    };
    const seam = rate(0, 0);
    const off = [rate(-17, -17), rate(23, 23), rate(-41, 37)];
    const control = off.reduce((n, o) => n + o.broken, 0) / Math.max(1, off.reduce((n, o) => n + o.uniform, 0));
    return { ...seam, control };
  });
  check(r.uniform > 200 && r.rate <= r.control + 0.03,
    `${name}: no seam where tiles meet (${r.broken} of ${r.uniform} uniform crossings differ: ` +
    `${(100 * r.rate).toFixed(1)}%, ${(100 * r.control).toFixed(1)}% off the seam)`);
}

// Tiles asked for and then left behind are cancelled.
async function cancelCase(c) {
  const server = await run([c.path, "--no-browser"]);
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  const failed = [];
  await page.setRequestInterception(true);
  let hold = false;
  const held = [];
  page.on("request", (r) => {
    if (hold && r.url().includes("/tiles/")) held.push(r);   // never answered
    else r.continue();
  });
  page.on("requestfailed", (r) => failed.push(r.url()));
  // every tile held from the start: the first view's tiles stay loading
  hold = true;
  await page.goto(server.url);
  await page.waitForFunction(() => window.kzvview && window.kzvview.ready && window.kzvview.tiles &&
    [...window.kzvview.tiles.values()].filter((e) => e.state === "loading").length >= 4, { timeout: 5000 });
  const pending = held.length;
  await page.evaluate(() => { const v = window.kzvview; v.panBy(50 * v.w, 0); });
  await page.waitForFunction(() => ![...window.kzvview.tiles.values()].some((e) => e.state === "loading"), { timeout: 5000 }).catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  const aborted = held.filter((r) => failed.includes(r.url()));
  check(pending > 0 && aborted.length === pending, `${c.name}: the ${pending} requests of tiles that left the view are cancelled`,
    `${aborted.length} of ${pending} cancelled`);
  await page.close();
  await stop(server);
}

// A tile that does not decode is marked, the others still draw.
async function brokenTileCase(c) {
  const folder = path.join(WORK, "broken-tiles");
  fs.rmSync(folder, { recursive: true, force: true });
  fs.cpSync(c.path, folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "1", "0", "0.kzv"), "not a KZV file at all");
  const server = await run([folder, "--no-browser"]);
  const { page } = await openPage(server);
  const state = await page.evaluate(() => {
    const v = window.kzvview;
    return { drawn: v.drawn.map((d) => d.key), failed: [...v.tiles].filter(([, e]) => e.state === "error").map(([k]) => k),
      readout: document.getElementById("tile-readout").textContent };
  });
  check(state.failed.join() === "1/0/0" && state.drawn.length === 3 && /1 failed/.test(state.readout),
    "a tile that does not decode is marked failed, the other three draw", JSON.stringify(state));
  const red = await page.evaluate(() => {
    const c = window.kzvview.canvas, d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 180 && d[i + 1] < 60 && d[i + 2] < 60) ++n;
    return n;
  });
  check(red > 100, `the failed tile is marked on the map (${red} red pixels)`);
  await page.close();
  await stop(server);
}

async function damagedCase(d) {
  const server = await run([d.path, "--no-browser"]);
  const { page, problems } = await openPage(server);
  const shown = await page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));
  const kind = d.compressed ? "compressed" : "plain";
  // The page's decoder is the native one compiled to WebAssembly: the same
  // message; gzip is inflated by the browser there, so a compressed file
  // cut short is reported where the browser finds it.
  if (d.compressed) check(/byte \d+: expected .*gzip/.test(shown), `a damaged ${kind} file shows the decoder's message`, `shown "${shown}"`);
  else check(shown.includes(d.message), `a damaged ${kind} file shows the decoder's message`, `expected "${d.message}", shown "${shown}"`);
  await page.keyboard.press("+");
  await page.click("#fit");
  const alive = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(1 + 1))));
  const info = await fetch(`${server.url}info`);
  check(alive === 2 && info.status === 200 && problems.length === 0, `with a damaged ${kind} file the page stays responsive and the server keeps running`,
    problems.join("; "));
  await page.close();
  await stop(server);
}

async function securityCase(file, folder) {
  const server = await run([file, "--no-browser"]);
  const port = server.port;
  const host = `Host: 127.0.0.1:${port}`;
  const outside = [
    "/static/../kzvview", "/static/%2e%2e/kzvview", "/static/..%2fkzvview", "/static/%2e%2e%2fkzvview",
    "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/../../../../etc/passwd", "/static//etc/passwd", "/static/%2fetc%2fpasswd",
    "/data/../../kzvview", "/tiles/0/0/../../../../etc/passwd", "/static/.%2e/.%2e/.%2e/etc/passwd",
    `http://127.0.0.1:${port}/../../../../etc/passwd`, "/etc/passwd", "/static/kzvview",
  ];
  let refused = 0;
  const leaks = [];
  for (const p of outside) {
    const r = await rawRequest(port, [`GET ${p} HTTP/1.1`, host]);
    if (r.status >= 400 && r.status < 500) ++refused;
    if (r.status < 400 || /root:|import aiohttp/.test(r.body)) leaks.push(`${p} -> ${r.status}`);
  }
  check(refused === outside.length && !leaks.length, `all ${outside.length} requests for paths outside PATH are refused`, leaks.join(", "));
  const hosts = [[`evil.example:${port}`, 421], [`127.0.0.1:${port + 1}`, 421], [`127.0.0.1.evil.example:${port}`, 421],
    [`localhost:${port}`, 200], [`127.0.0.1:${port}`, 200]];
  const wrong = [];
  for (const [h, want] of hosts) {
    const r = await rawRequest(port, ["GET /info HTTP/1.1", `Host: ${h}`]);
    if (r.status !== want) wrong.push(`${h} -> ${r.status}`);
  }
  const none = await rawRequest(port, ["GET /info HTTP/1.0"]);
  if (none.status !== 421) wrong.push(`no Host -> ${none.status}`);
  check(!wrong.length, "a request with a foreign Host is refused, our own is answered", wrong.join(", "));
  const page = await rawRequest(port, ["GET / HTTP/1.1", host, "Origin: http://evil.example"]);
  check(/content-security-policy: default-src 'none'/i.test(page.head) && !/access-control-allow/i.test(page.head),
    "the page carries a CSP and no CORS header", page.head);
  // the worker may evaluate code only if the decoder module needs it
  const worker = await rawRequest(port, ["GET /static/worker.js HTTP/1.1", host]);
  const module = fs.readFileSync(path.join(path.dirname(KZVVIEW), "static", "kzvdecoder.js"), "utf8");
  const needs = module.includes("new Function(") || module.includes("eval(");
  check(/content-security-policy: default-src 'none'/i.test(worker.head) && /'unsafe-eval'/.test(worker.head) === needs,
    `the decoding worker's policy allows evaluating code ${needs ? "(the module needs it)" : "nowhere"}`, worker.head);
  const post = await rawRequest(port, ["POST /info HTTP/1.1", host, "Content-Length: 0"]);
  check(post.status === 405, "POST is refused", String(post.status));
  await stop(server);

  // --host with a name: that name and the address it binds are its own
  const named = await run([file, "--no-browser", "--host", "localhost"]);
  const got = [];
  for (const h of ["localhost", "evil.example"]) {
    got.push((await rawRequest(named.port, ["GET /info HTTP/1.1", `Host: ${h}:${named.port}`], "localhost")).status);
  }
  check(got[0] === 200 && got[1] === 421, "with --host localhost it answers to localhost, not to another name", got.join());
  await stop(named);

  // a link inside a tile folder that leads out of it
  const links = path.join(WORK, "link-tiles");
  fs.rmSync(links, { recursive: true, force: true });
  fs.mkdirSync(path.join(links, "0", "0"), { recursive: true });
  fs.writeFileSync(path.join(links, "metadata.json"), JSON.stringify({ minzoom: 0, maxzoom: 1 }));
  fs.symlinkSync("/etc/passwd", path.join(links, "0", "0", "0.kzv"));
  fs.symlinkSync(path.dirname(folder), path.join(links, "1"));
  const s2 = await run([links, "--no-browser"]);
  const a = await rawRequest(s2.port, ["GET /tiles/0/0/0 HTTP/1.1", `Host: 127.0.0.1:${s2.port}`]);
  const b = await rawRequest(s2.port, ["GET /tiles/1/0/0 HTTP/1.1", `Host: 127.0.0.1:${s2.port}`]);
  check(a.status === 404 && b.status === 404, "links out of a tile folder are not followed", `${a.status} ${b.status}`);
  await stop(s2);
}

async function commandLineCase(file) {
  const missing = run([path.join(WORK, "no-such-file.kzv"), "--no-browser"], { firstLine: false });
  const m = await missing.exited;
  check(m.code !== 0 && /no-such-file\.kzv: no such file/.test(missing.stderr), "a missing PATH is named, exit non-zero", missing.stderr);
  const unknown = run([file, "--bogus"], { firstLine: false });
  const u = await unknown.exited;
  check(u.code !== 0 && /--bogus/.test(unknown.stderr), "an unknown option is named, exit non-zero", unknown.stderr);
  const first = await run([file, "--no-browser"]);
  const busy = run([file, "--no-browser", "--port", String(first.port)], { firstLine: false });
  const b = await busy.exited;
  check(b.code !== 0 && new RegExp(`port ${first.port} .*in use`).test(busy.stderr), "a port in use is named, exit non-zero", busy.stderr);
  check(/^http:\/\/127\.0\.0\.1:\d+\/$/.test(first.url), "the URL is the first line of standard output", first.url);
  await stop(first);
}

// ---------------------------------------------------------------------------

async function main() {
  const t0 = Date.now();
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none", "--force-device-scale-factor=1",
      "--disable-extensions", "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-default-apps", "--disable-sync", "--metrics-recording-only", "--no-default-browser-check"],
  });
  for (const s of CASES.skipped || []) console.log(`skip  ${s}`);
  for (const c of CASES.files) await fileCase(c);
  const demo = CASES.files.find((c) => c.name === "example drawing");
  if (demo) await layerCase(demo);
  for (const c of CASES.tiles) await tileCase(c);
  const folder = CASES.tiles.find((c) => c.name === "tile folder");
  if (folder) { await cancelCase(folder); await brokenTileCase(folder); }
  for (const d of CASES.damaged) await damagedCase(d);
  const anyFile = CASES.files[0] ? CASES.files[0].path : CASES.damaged[0].path;
  await securityCase(anyFile, folder ? folder.path : WORK);
  await commandLineCase(anyFile);
  await cleanup();
  clearTimeout(deadline);
  console.log(`${passes} passed, ${failures} failed in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  process.exit(failures ? 1 : 0);
}

main().catch(async (e) => {
  console.log(`FAIL  ${e.stack || e}`);
  await cleanup();
  process.exit(1);
});
