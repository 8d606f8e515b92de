"""Decoding speed of the WebAssembly module in headless Chromium.

    /usr/bin/python3 browser_bench.py STATIC_DIR RUNS FILE...

Serves STATIC_DIR (kzvdecoder.js, kzvdecoder.wasm, worker.js) and the files
on 127.0.0.1, opens a page in headless Chromium that decodes each file RUNS
times on the page's thread (after one warm-up) and once through worker.js,
and prints one JSON line per file: best and median milliseconds, and what the
worker's scene holds. Stops by itself (60 s at most).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html><meta charset="utf-8"><title>decoder benchmark</title>
<script type="module">
import createKzvDecoder from '/m/kzvdecoder.js';
const runs = %(runs)d, count = %(count)d;
const out = [];
try {
  const kzv = await createKzvDecoder();
  const worker = new Worker('/m/worker.js', {type: 'module'});
  const viaWorker = (id, bytes) => new Promise((resolve) => {
    worker.onmessage = ({data}) => resolve(data);
    worker.postMessage({id, bytes});
  });
  for (let i = 0; i < count; i++) {
    const bytes = new Uint8Array(await (await fetch('/f/' + i)).arrayBuffer());
    let scene = await kzv.decode(bytes);
    if (scene.error) throw new Error(scene.error.message);
    const ms = [];
    for (let r = 0; r < runs; r++) {
      const t0 = performance.now();
      scene = await kzv.decode(bytes);
      ms.push(performance.now() - t0);
    }
    ms.sort((a, b) => a - b);
    const t0 = performance.now();
    const reply = await viaWorker(i, bytes.slice().buffer);
    const workerMs = performance.now() - t0;
    out.push({file: i, bytes: bytes.length, points: scene.stats.points, runs,
              best_ms: +ms[0].toFixed(3), median_ms: +ms[ms.length >> 1].toFixed(3),
              worker_ms: +workerMs.toFixed(3), worker_id: reply.id,
              worker_points: reply.scene ? reply.scene.stats.points : null,
              worker_coords: reply.scene ? reply.scene.list.coords.constructor.name : null,
              worker_error: reply.error || null});
  }
} catch (e) {
  out.push({error: String(e && e.stack || e)});
}
await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
</script>"""


def main():
    static, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    done = threading.Event()
    result = {}

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, body, ctype):
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/":
                return self.send((PAGE % {"runs": runs, "count": len(files)}).encode(), "text/html")
            if self.path.startswith("/m/"):
                name = self.path[3:]
                if name in ("kzvdecoder.js", "kzvdecoder.wasm", "worker.js"):
                    ctype = "application/wasm" if name.endswith(".wasm") else "text/javascript"
                    with open(os.path.join(static, name), "rb") as f:
                        return self.send(f.read(), ctype)
            if self.path.startswith("/f/") and self.path[3:].isdigit() and int(self.path[3:]) < len(files):
                with open(files[int(self.path[3:])], "rb") as f:
                    return self.send(f.read(), "application/octet-stream")
            self.send_error(404)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            result["data"] = json.loads(self.rfile.read(n))
            self.send("ok".encode(), "text/plain")
            done.set()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="kzv-bench-")
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    proc = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             f"--user-data-dir={profile}", f"http://127.0.0.1:{server.server_port}/"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not done.wait(60):
            sys.exit("no result from the browser within 60 s")
    finally:
        proc.terminate()
        proc.wait(10)
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    for row in result["data"]:
        if "file" in row:
            row["file"] = files[row["file"]]
        print(json.dumps(row))


if __name__ == "__main__":
    main()
