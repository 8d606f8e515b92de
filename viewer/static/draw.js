// draw.js - draws a decoded scene (docs/scene.md) with the Canvas 2D API.
//
// drawScene works on any object with the methods of CanvasRenderingContext2D
// that it calls: a canvas's context for the screen and PNG, the SVG context
// of svgcontext.js for SVG. Everything is drawn in file coordinates under
// the transform the caller sets (file to pixels, y flipped).

export const ITEM_STRIDE = 8;
export const Item = { PATH: 0, TEXT: 1, IMAGE: 2, USE: 3 };
export const Op = { MOVE: 0, LINE: 1, CUBIC: 2, CLOSE: 3, ELLIPSE: 4, RECT: 5 };
export const Flag = { STROKE: 1, FILL: 2, EVENODD: 4 };

// Coordinates read by each op.
const OP_COORDS = [2, 2, 6, 0, 6, 4];

// Adds the ops [first, first + n) of `list` to a path (a context or a
// Path2D), reading coordinates from `c` on. Returns the points where the
// path starts and ends with the directions there, for arrows:
// {start: [x, y, dx, dy], end: [x, y, dx, dy]} (direction pointing out).
export function tracePath(path, list, first, n, c, ends = false) {
  const ops = list.ops, xy = list.coords;
  let cx = 0, cy = 0, sx = 0, sy = 0;
  let startDir = null, endDir = null, startPt = null;
  for (let k = first; k < first + n; ++k) {
    const op = ops[k];
    switch (op) {
      case Op.MOVE:
        cx = sx = xy[c]; cy = sy = xy[c + 1];
        path.moveTo(cx, cy);
        if (ends && !startPt) startPt = [cx, cy];
        break;
      case Op.LINE: {
        const x = xy[c], y = xy[c + 1];
        path.lineTo(x, y);
        if (ends) {
          if (!startDir && (x !== cx || y !== cy)) startDir = [cx - x, cy - y];
          if (x !== cx || y !== cy) endDir = [x - cx, y - cy];
        }
        cx = x; cy = y;
        break;
      }
      case Op.CUBIC: {
        const x1 = xy[c], y1 = xy[c + 1], x2 = xy[c + 2], y2 = xy[c + 3], x = xy[c + 4], y = xy[c + 5];
        path.bezierCurveTo(x1, y1, x2, y2, x, y);
        if (ends) {
          const d0 = firstDistinct(cx, cy, [x1, y1, x2, y2, x, y]);
          if (!startDir && d0) startDir = [cx - d0[0], cy - d0[1]];
          const d1 = firstDistinct(x, y, [x2, y2, x1, y1, cx, cy]);
          if (d1) endDir = [x - d1[0], y - d1[1]];
        }
        cx = x; cy = y;
        break;
      }
      case Op.CLOSE:
        path.closePath();
        cx = sx; cy = sy;
        break;
      case Op.ELLIPSE: {
        const ex = xy[c], ey = xy[c + 1], rx = xy[c + 2], ry = xy[c + 3], a0 = xy[c + 4], a1 = xy[c + 5];
        path.ellipse(ex, ey, Math.abs(rx), Math.abs(ry), 0, a0, a1, false);
        const x0 = ex + Math.abs(rx) * Math.cos(a0), y0 = ey + Math.abs(ry) * Math.sin(a0);
        const x1 = ex + Math.abs(rx) * Math.cos(a1), y1 = ey + Math.abs(ry) * Math.sin(a1);
        if (ends) {
          // Tangents of a counterclockwise arc: (-rx sin t, ry cos t).
          if (!startPt) startPt = [x0, y0];
          if (!startDir) startDir = [Math.abs(rx) * Math.sin(a0), -Math.abs(ry) * Math.cos(a0)];
          endDir = [-Math.abs(rx) * Math.sin(a1), Math.abs(ry) * Math.cos(a1)];
        }
        cx = x1; cy = y1;
        break;
      }
      case Op.RECT:
        path.rect(xy[c], xy[c + 1], xy[c + 2], xy[c + 3]);
        cx = sx = xy[c]; cy = sy = xy[c + 1];
        break;
      default:
        return null;
    }
    c += OP_COORDS[op] ?? 0;
  }
  if (!ends || !startPt) return null;
  return { start: startDir ? [startPt[0], startPt[1], startDir[0], startDir[1]] : null,
           end: endDir ? [cx, cy, endDir[0], endDir[1]] : null };
}

function firstDistinct(x, y, pts) {
  for (let i = 0; i < pts.length; i += 2) if (pts[i] !== x || pts[i + 1] !== y) return [pts[i], pts[i + 1]];
  return null;
}

// An arrow decoration at point (x, y) pointing along (dx, dy).
function drawArrow(ctx, kind, style, x, y, dx, dy) {
  const len = style.arrowLength, w = style.width;
  const d = Math.hypot(dx, dy);
  if (!(d > 0) || !(len > 0)) return;
  const ux = dx / d, uy = dy / d;
  const hw = 0.45 * len, tip = 1.2 * w, back = tip - len;
  // frame: x along the direction, y to its left
  const at = (fx, fy) => [x + fx * ux - fy * uy, y + fx * uy + fy * ux];
  ctx.beginPath();
  switch (kind) {
    case 1: case 2: case 3: {
      const a = at(back, hw), b = at(tip, 0), e = at(back, -hw);
      if (kind === 1) { ctx.moveTo(a[0], a[1]); ctx.lineTo(b[0], b[1]); ctx.lineTo(e[0], e[1]); }
      else { ctx.moveTo(b[0], b[1]); ctx.lineTo(a[0], a[1]); ctx.lineTo(e[0], e[1]); ctx.closePath(); }
      if (kind === 3) { ctx.fillStyle = style.stroke; ctx.fill(); }
      else { ctx.setLineDash([]); ctx.stroke(); }
      break;
    }
    case 4: {
      const s = 0.3 * len;
      const p = [at(-s, -s), at(s, -s), at(s, s), at(-s, s)];
      ctx.moveTo(p[0][0], p[0][1]);
      for (let i = 1; i < 4; ++i) ctx.lineTo(p[i][0], p[i][1]);
      ctx.closePath();
      ctx.fillStyle = style.stroke; ctx.fill();
      break;
    }
    case 5:
      ctx.ellipse(x, y, 0.35 * len, 0.35 * len, 0, 0, 2 * Math.PI, false);
      ctx.fillStyle = style.stroke; ctx.fill();
      break;
    default:
      break;
  }
}

function paintOf(ctx, scene, index, cache) {
  const p = scene.paints && scene.paints[index];
  if (!p) return null;
  if (p.type === "linear") {
    const g = ctx.createLinearGradient(p.x0, p.y0, p.x1, p.y1);
    g.addColorStop(0, p.color0);
    g.addColorStop(1, p.color1);
    return g;
  }
  if (p.type === "texture") {
    const img = imageSource(scene, p.image, cache, ctx);
    if (!img || !(p.w > 0) || !(p.h > 0)) return null;
    const tile = ctx.isSvg ? img : textureTile(ctx, img, p, cache);
    const pat = ctx.createPattern(tile, "repeat");
    if (!pat) return null;
    // One tile over w x h file units from (x, y + h) down: the image's rows
    // run downwards, file y upwards.
    const m = new DOMMatrix([p.w / tile.width, 0, 0, -p.h / tile.height, p.x, p.y + p.h]);
    pat.setTransform(m);
    ctx.imageSmoothingEnabled = true;
    return pat;
  }
  return null;
}

// The texture's tile drawn at the size it has on the device, as SVG
// renderers draw a pattern's tile: the image enlarged by whole pixels first
// when it is sampled by nearest pixels, then scaled smoothly.
function textureTile(ctx, img, p, cache) {
  const t = ctx.getTransform();
  const W = Math.max(1, Math.min(2048, Math.round(p.w * Math.hypot(t.a, t.b))));
  const H = Math.max(1, Math.min(2048, Math.round(p.h * Math.hypot(t.c, t.d))));
  const key = `${p.image}/${p.smooth}/${W}x${H}`;
  if (!cache.tiles) cache.tiles = new Map();
  let c = cache.tiles.get(key);
  if (c) return c;
  let src = img;
  if (!p.smooth) {
    let k = Math.max(1, Math.floor(1024 / Math.max(img.width, img.height)));
    while (k > 1 && img.width * img.height * k * k > (1 << 22)) --k;
    if (k > 1) {
      src = new OffscreenCanvas(img.width * k, img.height * k);
      const g = src.getContext("2d");
      g.imageSmoothingEnabled = false;
      g.drawImage(img, 0, 0, src.width, src.height);
    }
  }
  c = new OffscreenCanvas(W, H);
  const g = c.getContext("2d");
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = "high";
  g.drawImage(src, 0, 0, W, H);
  if (cache.tiles.size > 64) cache.tiles.clear();
  cache.tiles.set(key, c);
  return c;
}

// A drawable of image `index` (a canvas holding its pixels), made once.
export function imageSource(scene, index, cache, ctx) {
  if (ctx && ctx.imageSourceOf) return ctx.imageSourceOf(scene, index);
  if (!cache.images) cache.images = new Map();
  if (cache.images.has(index)) return cache.images.get(index);
  const im = scene.images && scene.images[index];
  let canvas = null;
  if (im && im.rgba && im.width > 0 && im.height > 0) {
    canvas = (typeof OffscreenCanvas !== "undefined") ? new OffscreenCanvas(im.width, im.height)
      : Object.assign(document.createElement("canvas"), { width: im.width, height: im.height });
    canvas.getContext("2d").putImageData(new ImageData(im.rgba, im.width, im.height), 0, 0);
  }
  cache.images.set(index, canvas);
  return canvas;
}

// The Path2D of a PATH item, made once per list.
export function pathOf(list, i, cache) {
  if (!cache.paths) cache.paths = new Map();
  let entry = cache.paths.get(list);
  if (!entry) { entry = new Map(); cache.paths.set(list, entry); }
  let p = entry.get(i);
  if (!p) {
    const it = list.items;
    p = new Path2D();
    tracePath(p, list, it[i + 4], it[i + 5], it[i + 6]);
    entry.set(i, p);
  }
  return p;
}

// Draws one display list. `opts`: {hidden: Set of layer indexes not drawn,
// cache: an object kept with the scene (Path2Ds, image canvases),
// depth: nesting of shape placements}.
export function drawList(ctx, scene, list, opts, depth = 0) {
  const items = list.items;
  const hidden = opts.hidden;
  const cache = opts.cache;
  const usePath2D = !ctx.isSvg;
  const styles = scene.styles;
  for (let i = 0; i + ITEM_STRIDE <= items.length; i += ITEM_STRIDE) {
    const kind = items[i], layer = items[i + 2];
    if (hidden && layer >= 0 && hidden.has(layer)) continue;
    if (kind === Item.PATH) {
      const style = styles[items[i + 1]];
      if (!style || style.blend === "hidden") continue;
      const flags = items[i + 7];
      if (flags & Flag.FILL) {
        let fill = style.paint >= 0 ? paintOf(ctx, scene, style.paint, cache) : null;
        if (!fill) fill = style.fill;
        if (!fill) continue;
        ctx.fillStyle = fill;
        const rule = flags & Flag.EVENODD ? "evenodd" : "nonzero";
        if (usePath2D) ctx.fill(pathOf(list, i, cache), rule);
        else { ctx.beginPath(); tracePath(ctx, list, items[i + 4], items[i + 5], items[i + 6]); ctx.fill(rule); }
      } else if (flags & Flag.STROKE) {
        if (!style.stroke) continue;
        ctx.strokeStyle = style.stroke;
        ctx.lineWidth = style.width;
        ctx.lineJoin = style.join || "miter";
        ctx.miterLimit = style.miterLimit || 4;
        ctx.lineCap = style.cap || "butt";
        ctx.setLineDash(style.dash && style.dash.length ? style.dash : []);
        const arrows = style.arrowStart > 0 || style.arrowEnd > 0;
        let ends = null;
        if (usePath2D && !arrows) ctx.stroke(pathOf(list, i, cache));
        else {
          ctx.beginPath();
          ends = tracePath(ctx, list, items[i + 4], items[i + 5], items[i + 6], arrows);
          ctx.stroke();
        }
        if (ends) {
          if (style.arrowStart > 0 && ends.start) drawArrow(ctx, style.arrowStart, style, ...ends.start);
          if (style.arrowEnd > 0 && ends.end) drawArrow(ctx, style.arrowEnd, style, ...ends.end);
        }
      }
    } else if (kind === Item.TEXT) {
      const t = list.texts[items[i + 4]];
      const style = styles[items[i + 1]];
      if (!t || (style && style.blend === "hidden")) continue;
      ctx.save();
      ctx.translate(t.x, t.y);
      ctx.scale(1, -1);
      if (t.angle) ctx.rotate(-t.angle * Math.PI / 180);
      ctx.font = `${t.italic ? "italic " : ""}${t.bold ? "bold " : ""}${t.size}px ${t.family}`;
      ctx.textAlign = t.align;
      ctx.textBaseline = "alphabetic";
      ctx.fillStyle = t.color;
      ctx.fillText(t.text, 0, t.dy);
      ctx.restore();
    } else if (kind === Item.IMAGE) {
      const p = list.images[items[i + 4]];
      if (!p || p.blend === "hidden" || !(p.w > 0) || !(p.h > 0)) continue;
      const src = p.image >= 0 ? imageSource(scene, p.image, cache, ctx) : null;
      if (!src) {
        ctx.fillStyle = "#808080";
        ctx.beginPath();
        ctx.rect(p.x, p.y, p.w, p.h);
        ctx.fill();
        continue;
      }
      ctx.save();
      ctx.imageSmoothingEnabled = !!p.smooth;
      ctx.translate(p.x, p.y + p.h);
      ctx.scale(1, -1);
      ctx.drawImage(src, p.sx, p.sy, p.sw, p.sh, 0, 0, p.w, p.h);
      ctx.restore();
    } else if (kind === Item.USE) {
      const u = list.uses[items[i + 4]];
      const shape = u && scene.shapes && scene.shapes[u.shape];
      if (!shape || u.blend === "hidden" || depth > 64) continue;
      ctx.save();
      ctx.transform(...u.matrix);
      drawList(ctx, scene, shape.list, { cache, hidden: null }, depth + 1);
      ctx.restore();
    }
  }
}

// The transform from file coordinates to pixels for a view: file point
// (x, y) lands at (a x + e, -a y + f).
export function fileToPixels(scale, ox, oy) {
  return [scale, 0, 0, -scale, ox, oy];
}
