// svgcontext.js - the part of the Canvas 2D API that draw.js uses, writing an
// SVG document instead of pixels, so that the saved SVG is drawn by the same
// code as the screen.
//
// Paths are kept in the coordinates they were given in and emitted inside a
// group carrying the transform in force when they are stroked or filled
// (draw.js never changes the transform between building a path and painting
// it), so that line widths and dashes scale as on the canvas.

const num = (v) => {
  if (!Number.isFinite(v)) return "0";
  const s = String(Math.round(v * 1e6) / 1e6);
  return s === "-0" ? "0" : s;
};

function escapeXml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" }[c]))
    // characters XML 1.0 does not allow
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, "\uFFFD");
}

// "rgba(r,g,b,a)" or "#rrggbb" -> [colour, opacity]
function paint(c) {
  const m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(String(c));
  if (!m) return [String(c), 1];
  const hex = (v) => Math.max(0, Math.min(255, Math.round(+v))).toString(16).padStart(2, "0");
  return [`#${hex(m[1])}${hex(m[2])}${hex(m[3])}`, m[4] === undefined ? 1 : +m[4]];
}

const multiply = (m, n) => [
  m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1],
  m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3],
  m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5],
];

class Gradient {
  constructor(x0, y0, x1, y1) { Object.assign(this, { x0, y0, x1, y1, stops: [] }); }
  addColorStop(offset, color) { this.stops.push([offset, color]); }
}

class Pattern {
  constructor(image) { this.image = image; this.matrix = [1, 0, 0, 1, 0, 0]; }
  setTransform(m) { this.matrix = [m.a, m.b, m.c, m.d, m.e, m.f]; }
}

export class SvgContext {
  constructor(width, height) {
    this.isSvg = true;
    this.width = width;
    this.height = height;
    this.body = [];
    this.defs = [];
    this.nextId = 0;
    this.imageIds = new Map();
    this.stack = [];
    this.state = {
      m: [1, 0, 0, 1, 0, 0], fillStyle: "#000", strokeStyle: "#000", lineWidth: 1, lineJoin: "miter",
      lineCap: "butt", miterLimit: 10, dash: [], font: "10px sans-serif", textAlign: "start",
      globalAlpha: 1, smooth: true, clip: null,
    };
    this.d = [];
    this.hasPoint = false;
  }

  // ---- state
  get fillStyle() { return this.state.fillStyle; } set fillStyle(v) { this.state.fillStyle = v; }
  get strokeStyle() { return this.state.strokeStyle; } set strokeStyle(v) { this.state.strokeStyle = v; }
  get lineWidth() { return this.state.lineWidth; } set lineWidth(v) { this.state.lineWidth = v; }
  get lineJoin() { return this.state.lineJoin; } set lineJoin(v) { this.state.lineJoin = v; }
  get lineCap() { return this.state.lineCap; } set lineCap(v) { this.state.lineCap = v; }
  get miterLimit() { return this.state.miterLimit; } set miterLimit(v) { this.state.miterLimit = v; }
  get font() { return this.state.font; } set font(v) { this.state.font = v; }
  get textAlign() { return this.state.textAlign; } set textAlign(v) { this.state.textAlign = v; }
  get textBaseline() { return "alphabetic"; } set textBaseline(v) { void v; }
  get globalAlpha() { return this.state.globalAlpha; } set globalAlpha(v) { this.state.globalAlpha = v; }
  get imageSmoothingEnabled() { return this.state.smooth; } set imageSmoothingEnabled(v) { this.state.smooth = v; }
  setLineDash(d) { this.state.dash = [...d]; }
  save() { this.stack.push({ ...this.state, m: [...this.state.m], dash: [...this.state.dash] }); }
  restore() { if (this.stack.length) this.state = this.stack.pop(); }
  setTransform(a, b, c, d, e, f) { this.state.m = [a, b, c, d, e, f]; }
  transform(a, b, c, d, e, f) { this.state.m = multiply(this.state.m, [a, b, c, d, e, f]); }
  translate(x, y) { this.transform(1, 0, 0, 1, x, y); }
  scale(x, y) { this.transform(x, 0, 0, y, 0, 0); }
  rotate(t) { const c = Math.cos(t), s = Math.sin(t); this.transform(c, s, -s, c, 0, 0); }

  // ---- paths
  beginPath() { this.d = []; this.hasPoint = false; }
  moveTo(x, y) { this.d.push(`M${num(x)} ${num(y)}`); this.hasPoint = true; }
  lineTo(x, y) { this.d.push(`${this.hasPoint ? "L" : "M"}${num(x)} ${num(y)}`); this.hasPoint = true; }
  bezierCurveTo(a, b, c, d, x, y) {
    if (!this.hasPoint) this.moveTo(a, b);
    this.d.push(`C${num(a)} ${num(b)} ${num(c)} ${num(d)} ${num(x)} ${num(y)}`);
  }
  closePath() { if (this.hasPoint) this.d.push("Z"); }
  rect(x, y, w, h) {
    this.d.push(`M${num(x)} ${num(y)}h${num(w)}v${num(h)}h${num(-w)}Z`);
    this.hasPoint = true;
  }
  ellipse(cx, cy, rx, ry, rot, a0, a1) {
    void rot;
    const at = (t) => [cx + rx * Math.cos(t), cy + ry * Math.sin(t)];
    const p0 = at(a0);
    this.d.push(`${this.hasPoint ? "L" : "M"}${num(p0[0])} ${num(p0[1])}`);
    this.hasPoint = true;
    const r = `${num(rx)} ${num(ry)} 0`;
    if (a1 - a0 >= 2 * Math.PI - 1e-12) {
      const mid = at(a0 + Math.PI);
      this.d.push(`A${r} 0 1 ${num(mid[0])} ${num(mid[1])}A${r} 0 1 ${num(p0[0])} ${num(p0[1])}`);
      return;
    }
    const p1 = at(a1);
    this.d.push(`A${r} ${a1 - a0 > Math.PI ? 1 : 0} 1 ${num(p1[0])} ${num(p1[1])}`);
  }

  group(inner) {
    const m = this.state.m.map(num).join(" ");
    const alpha = this.state.globalAlpha < 1 ? ` opacity="${num(this.state.globalAlpha)}"` : "";
    const g = `<g transform="matrix(${m})"${alpha}>${inner}</g>`;
    this.body.push(this.state.clip ? `<g clip-path="url(#${this.state.clip})">${g}</g>` : g);
  }

  paintAttr(what, style) {
    if (style instanceof Gradient) {
      const id = `g${this.nextId++}`;
      const stops = style.stops.map(([o, c]) => {
        const [rgb, op] = paint(c);
        return `<stop offset="${num(o)}" stop-color="${rgb}" stop-opacity="${num(op)}"/>`;
      }).join("");
      // in the user space of the group the element stands in
      this.defs.push(`<linearGradient id="${id}" gradientUnits="userSpaceOnUse" x1="${num(style.x0)}" ` +
        `y1="${num(style.y0)}" x2="${num(style.x1)}" y2="${num(style.y1)}">${stops}</linearGradient>`);
      return ` ${what}="url(#${id})"`;
    }
    if (style instanceof Pattern) {
      const id = `p${this.nextId++}`;
      const img = style.image;
      const m = style.matrix.map(num).join(" ");
      this.defs.push(`<pattern id="${id}" patternUnits="userSpaceOnUse" width="${img.width}" height="${img.height}" ` +
        `patternTransform="matrix(${m})"><use href="#${img.id}"/></pattern>`);
      return ` ${what}="url(#${id})"`;
    }
    const [rgb, op] = paint(style);
    return ` ${what}="${rgb}"${op < 1 ? ` ${what}-opacity="${num(op)}"` : ""}`;
  }

  stroke() {
    if (!this.d.length) return;
    const s = this.state;
    let a = ` fill="none"${this.paintAttr("stroke", s.strokeStyle)} stroke-width="${num(s.lineWidth)}"`;
    if (s.lineJoin !== "miter") a += ` stroke-linejoin="${s.lineJoin}"`;
    if (s.lineCap !== "butt") a += ` stroke-linecap="${s.lineCap}"`;
    if (s.miterLimit !== 4) a += ` stroke-miterlimit="${num(s.miterLimit)}"`;
    if (s.dash.length) a += ` stroke-dasharray="${s.dash.map(num).join(",")}"`;
    this.group(`<path d="${this.d.join("")}"${a}/>`);
  }

  fill(rule) {
    if (!this.d.length) return;
    const a = `${this.paintAttr("fill", this.state.fillStyle)}${rule === "evenodd" ? ' fill-rule="evenodd"' : ""}`;
    this.group(`<path d="${this.d.join("")}"${a}/>`);
  }

  fillRect(x, y, w, h) { this.beginPath(); this.rect(x, y, w, h); this.fill(); this.beginPath(); }

  // Clips to the current path: later elements are wrapped in a group without
  // a transform whose clip path carries the transform in force now.
  clip() {
    const id = `c${this.nextId++}`;
    const m = this.state.m.map(num).join(" ");
    this.defs.push(`<clipPath id="${id}"><path transform="matrix(${m})" d="${this.d.join("")}"/></clipPath>`);
    this.state.clip = id;
  }

  // ---- text
  fillText(text, x, y) {
    const s = this.state;
    const f = /^(italic )?(bold )?([\d.e+-]+)px (.+)$/.exec(s.font) || [];
    const anchor = s.textAlign === "center" ? "middle" : s.textAlign === "end" || s.textAlign === "right" ? "end" : "start";
    let a = ` x="${num(x)}" y="${num(y)}" font-family="${escapeXml(f[4] || "sans-serif")}" font-size="${num(+f[3] || 10)}"`;
    if (f[2]) a += ' font-weight="bold"';
    if (f[1]) a += ' font-style="italic"';
    if (anchor !== "start") a += ` text-anchor="${anchor}"`;
    this.group(`<text xml:space="preserve"${a}${this.paintAttr("fill", s.fillStyle)}>${escapeXml(text)}</text>`);
  }

  // ---- images
  createLinearGradient(x0, y0, x1, y1) { return new Gradient(x0, y0, x1, y1); }
  createPattern(image) { return new Pattern(image); }

  // Images become PNG data in the definitions, once each.
  imageSourceOf(scene, index) {
    if (this.imageIds.has(index)) return this.imageIds.get(index);
    const im = scene.images && scene.images[index];
    let src = null;
    if (im && im.rgba && im.width > 0 && im.height > 0) {
      const c = document.createElement("canvas");
      c.width = im.width; c.height = im.height;
      c.getContext("2d").putImageData(new ImageData(im.rgba, im.width, im.height), 0, 0);
      const id = `i${this.nextId++}`;
      this.defs.push(`<image id="${id}" width="${im.width}" height="${im.height}" href="${c.toDataURL("image/png")}"/>`);
      src = { id, width: im.width, height: im.height };
    }
    this.imageIds.set(index, src);
    return src;
  }

  drawImage(src, sx, sy, sw, sh, dx, dy, dw, dh) {
    const rendering = this.state.smooth ? "" : ' image-rendering="pixelated" style="image-rendering:pixelated"';
    this.group(`<svg x="${num(dx)}" y="${num(dy)}" width="${num(dw)}" height="${num(dh)}" ` +
      `viewBox="${num(sx)} ${num(sy)} ${num(sw)} ${num(sh)}" preserveAspectRatio="none" overflow="hidden">` +
      `<use href="#${src.id}"${rendering}/></svg>`);
  }

  document() {
    return `<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" ` +
      `width="${this.width}" height="${this.height}" viewBox="0 0 ${this.width} ${this.height}">\n` +
      (this.defs.length ? `<defs>\n${this.defs.join("\n")}\n</defs>\n` : "") +
      `${this.body.join("\n")}\n</svg>\n`;
  }
}
