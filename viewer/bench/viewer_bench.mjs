// viewer_bench.mjs - time to the first picture and frame times while panning,
// in headless Chromium (not a test: it prints figures).
//
//   node viewer/bench/viewer_bench.mjs --kzvview viewer/kzvview --data DIR [--runs N]
//
// DIR from make_bench_data.py: lines.kzv (10^6 vertices), coverage/ (a
// tile set) and, when it was made, coverage.pmtiles (kzvtiles' tile set). For each: the page is opened RUNS times on a 1280 x 800 window;
// "first picture" is the time from the navigation's start to the end of the
// first full drawing with everything in view (the file decoded, or every
// tile in view loaded, decoded and drawn), with the decoding (the time from
// posting the bytes to the worker to its answer, summed over the tiles) and
// the first full drawing shown apart. The third case zooms in 16x from the
// whole coverage and times from there to the complete picture. Then a drag of 2 s (one pointer move per animation frame, 6 pixels each)
// and the frames' intervals as the browser presents them; then the time of
// the full redraw that follows the drag, and the same for a zoom by the wheel;
// and the slowest of 40 look-ups of the object under the pointer.
import puppeteer from "puppeteer-core";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith("--")) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const RUNS = +(args.runs || 5);
const VIEWPORT = { width: 1280, height: 800 };

function start(file) {
  const proc = spawn("/usr/bin/python3", [args.kzvview, file, "--no-browser"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve({ proc, url: out.split("\n")[0] });
    });
  });
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

async function measure(browser, url, zoomIn = 0) {
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  await page.goto(url);
  await page.waitForFunction("window.kzvview && window.kzvview.ready && window.kzvview.idle() && window.kzvview.drawn.length > 0",
    { timeout: 60000, polling: 5 });
  let first = await page.evaluate(() => {
    const v = window.kzvview;
    return { firstPicture: v.stats.idleAt || performance.now(), lastDraw: v.stats.lastDrawMs, decode: v.stats.decodeMs || 0,
      points: v.drawn.reduce((n, d) => n + (d.s.scene.stats ? d.s.scene.stats.points : 0), 0), tiles: v.drawn.length };
  });
  if (zoomIn) {
    // deeper: the time from the key to the picture with every tile in view
    const t = await page.evaluate(async (n) => {
      const v = window.kzvview, t0 = performance.now();
      v.stats.decodeMs = 0;
      for (let k = 0; k < n; ++k) v.zoomAt(2, v.w / 2, v.h / 2);
      v.requestDraw(true);
      while (!v.idle()) await new Promise((r) => setTimeout(r, 2));
      return { ms: performance.now() - t0, decode: v.stats.decodeMs, lastDraw: v.stats.lastDrawMs, tiles: v.drawn.length, points: v.drawn.reduce((n, d) => n + d.s.scene.stats.points, 0),
        zoom: v.tileZoom(v.view) };
    }, zoomIn);
    first = { ...first, firstPicture: t.ms, decode: t.decode, lastDraw: t.lastDraw, tiles: t.tiles, points: t.points, zoom: t.zoom };
  }
  // the object under the pointer, looked up at 40 places over the window
  first.hover = await page.evaluate(() => {
    const v = window.kzvview, ts = [];
    for (let k = 0; k < 40; ++k) {
      const t = performance.now();
      v.pointerAt(100 + (k * 37) % (v.w - 200), 100 + (k * 53) % (v.h - 200));
      ts.push(performance.now() - t);
    }
    return Math.max(...ts);
  });
  const r = await page.evaluate(() => { const b = window.kzvview.stage.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
  const cy = r[1] + r[3] / 2;
  // the drag: one move per frame; the frames' intervals from rAF time stamps
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); if (window.__frames.length < 100000) window.__raf = requestAnimationFrame(tick); };
    window.__raf = requestAnimationFrame(tick);
  });
  await page.mouse.move(r[0] + 20, cy);
  const drawsBefore = await page.evaluate(() => window.kzvview.stats.fullDraws);
  await page.mouse.down();
  const t0 = Date.now();
  let i = 0;
  while (Date.now() - t0 < 2000) {
    ++i;
    // back and forth over 1000 pixels of the stage, 20 a frame: past the
    // drawn margin, so that full drawings happen during the drag too
    const phase = i % 100, off = 20 * (phase < 50 ? phase : 100 - phase);
    await page.mouse.move(r[0] + 20 + off, cy + (off % 200) / 4);
    await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res())));
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => { cancelAnimationFrame(window.__raf); return window.__frames; });
  const drawsDuring = await page.evaluate((n) => window.kzvview.stats.fullDraws - n, drawsBefore);
  const dts = frames.slice(1).map((t, k) => t - frames[k]);
  await page.waitForFunction("window.kzvview.idle()", { timeout: 60000, polling: 5 });
  const redraw = await page.evaluate(() => window.kzvview.stats.lastDrawMs);
  // a zoom by the wheel, then the full drawing when it has stopped
  await page.mouse.wheel({ deltaY: -300 });
  await page.waitForFunction("window.kzvview.idle()", { timeout: 60000, polling: 5 });
  const zoomRedraw = await page.evaluate(() => window.kzvview.stats.lastDrawMs);
  await page.close();
  return { ...first, moves: i, frameMean: dts.reduce((a, b) => a + b, 0) / dts.length, frameP95: pct(dts, 0.95),
    frameMax: Math.max(...dts), redraw, zoomRedraw, drawsDuring };
}

async function main() {
  const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--force-device-scale-factor=1"] });
  const cases = [["10^6 vertices (lines.kzv)", path.join(args.data, "lines.kzv"), 0],
    ["coverage tile set (coverage/), whole coverage", path.join(args.data, "coverage"), 0],
    ["coverage tile set (coverage/), zoomed in 16x from there", path.join(args.data, "coverage"), 4]];
  // the tiler's own tile set, when make_bench_data.py had kzvtiles
  const tiled = path.join(args.data, "coverage.pmtiles");
  if (fs.existsSync(tiled)) {
    cases.push(["kzvtiles coverage (coverage.pmtiles), whole coverage", tiled, 0],
      ["kzvtiles coverage (coverage.pmtiles), zoomed in 16x from there", tiled, 4]);
  }
  for (const [name, file, zoomIn] of cases) {
    const server = await start(file);
    const runs = [];
    for (let k = 0; k < RUNS; ++k) runs.push(await measure(browser, server.url, zoomIn));
    server.proc.kill("SIGINT");
    const m = (f) => median(runs.map(f)).toFixed(1);
    console.log(`${name}: ${runs[0].points} points drawn in ${runs[0].tiles} scene(s)` +
      `${runs[0].zoom !== undefined ? ` (tiles of zoom ${runs[0].zoom})` : ""}, median of ${RUNS} runs`);
    console.log(`  first picture ${m((r) => r.firstPicture)} ms (decoding ${m((r) => r.decode)} ms, summed over the workers, first full drawing ${m((r) => r.lastDraw)} ms)`);
    console.log(`  panning: ${m((r) => r.moves)} moves in 2 s, frame interval mean ${m((r) => r.frameMean)} ms ` +
      `(${(1000 / median(runs.map((r) => r.frameMean))).toFixed(0)} fps), p95 ${m((r) => r.frameP95)} ms, max ${m((r) => r.frameMax)} ms, ` +
      `${m((r) => r.drawsDuring)} full drawings during it`);
    console.log(`  full redraw after the drag ${m((r) => r.redraw)} ms, after a wheel zoom ${m((r) => r.zoomRedraw)} ms; ` +
      `object under the pointer found in at most ${m((r) => r.hover)} ms`);
  }
  await browser.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
