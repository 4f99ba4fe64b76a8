"""Memory of the dashboard page in WebKitGTK's web process (the engine of the real program) over
200 reloads of the recent list, each bringing 100 new items whose thumbnails are all drawn,
against the figures after the first 10.

Single samples of the web process move by up to a fifth either way (its caches and collector), so
the process is sampled after every reload, each time after the same settling (a fixed number of
animation frames once the batch is drawn), and the run is judged on robust figures: the median
and range of reloads 10-19 against 191-200, and the least-squares slope over reloads 10-200.

The built UI (ui/dist) is served on 127.0.0.1 and loaded in a bare WebKitGTK view with the
in-page backend of page_backend.js. Run with Debian's python3 (python3-gi, gir1.2-webkit2-4.1),
after `npm run build` in ui/, under a virtual display inside a private network namespace:

  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh env NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 bench/ui/webkit_memory.py

RELOADS=n shortens a run; SAMPLES=path writes every sample as CSV. To try the web process's
memory-pressure settings: PRESSURE_LIMIT_MB (memory limit), PRESSURE_POLL_S (poll interval),
PRESSURE_CONSERVATIVE and PRESSURE_STRICT (fractions of the limit).
"""
import base64
import functools
import http.server
import json
import os
import statistics
import threading
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.join(HERE, "..", "..", "ui", "dist")
PHOTO = os.path.join(HERE, "..", "..", "tests", "assets", "images", "photo_400x300.jpg")
RELOADS = int(os.environ.get("RELOADS", "200"))
ITEMS = 100
PAD = 24 * 1024
SETTLE_FRAMES = 10
MB = 1024  # kB


def serve(root):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def web_process_memory_kb():
    """(RSS, PSS) of the WebKitWebProcess children of this process, in KB."""
    me = str(os.getpid())
    rss = pss = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            if stat.rsplit(")", 1)[1].split()[1] != me or "WebKitWebProces" not in stat:
                continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


class Bench:
    def __init__(self, url):
        with open(PHOTO, "rb") as f:
            options = {"photoBase64": base64.b64encode(f.read()).decode(), "items": ITEMS, "pad": PAD}
        with open(os.path.join(HERE, "page_backend.js"), encoding="utf-8") as f:
            backend = f.read()
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(
            "window.__benchOptions = %s;\n%s" % (json.dumps(options), backend),
            WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        manager.register_script_message_handler("bench")
        manager.connect("script-message-received::bench", self.on_message)
        context = WebKit2.WebContext(memory_pressure_settings=pressure_settings())
        # The program's own setting: the smallest in-memory caches.
        context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
        self.view = WebKit2.WebView(web_context=context, user_content_manager=manager)
        # A window tall enough that every one of the 100 rows is drawn with its thumbnail.
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(900, 5200)
        self.window.add(self.view)
        self.window.show_all()
        self.reload = 0
        self.rows = []
        self.started = time.monotonic()
        self.view.load_uri(url)
        GLib.timeout_add(200, self.poll)

    def js(self, script):
        self.view.evaluate_javascript(script, -1, None, None, None, None, None)

    # The page says when the rows of the current batch are drawn with their thumbnails, then
    # lets the same number of animation frames pass before it asks for a sample.
    def poll(self):
        self.js("""(() => {
          const n = document.querySelectorAll('img[src^="data:"]').length
          const first = document.querySelector('.rl-name')?.textContent || ''
          if (n === %d && first.startsWith('IMG_%d_') && !window.__benchSent) {
            window.__benchSent = true
            let frames = %d
            const frame = () => {
              if (--frames > 0) return requestAnimationFrame(frame)
              window.webkit.messageHandlers.bench.postMessage(String(document.getElementsByTagName('*').length))
            }
            requestAnimationFrame(frame)
          }
        })()""" % (ITEMS, self.reload, SETTLE_FRAMES))
        return True

    def on_message(self, _manager, value):
        text = value.get_js_value().to_string()
        nodes = int(text)
        rss, pss = web_process_memory_kb()
        self.rows.append((self.reload, rss, pss, nodes))
        if self.reload % 10 == 0:
            print(f"after {self.reload:3d} reloads: web process RSS {rss / MB:.0f} MB, PSS {pss / MB:.0f} MB, "
                  f"{nodes} elements, {time.monotonic() - self.started:.0f} s", flush=True)
        self.next()

    def next(self):
        if self.reload >= RELOADS:
            self.finish()
            return
        self.reload += 1
        self.js("""window.__benchSent = false; window.__bench.batch = %d;
          window.dispatchEvent(new CustomEvent('shell-event', {detail: '{"event":"dashboard-refresh","payload":null}'}))""" % self.reload)

    def finish(self):
        if os.environ.get("SAMPLES"):
            with open(os.environ["SAMPLES"], "w") as f:
                f.write("reload,rss_kb,pss_kb,elements\n")
                f.writelines(f"{r},{rss},{pss},{n}\n" for r, rss, pss, n in self.rows)
        print(f"{RELOADS * ITEMS + ITEMS} thumbnails drawn in {time.monotonic() - self.started:.1f} s")
        first = [row for row in self.rows if 10 <= row[0] <= 19]
        last = [row for row in self.rows if RELOADS - 9 <= row[0] <= RELOADS]
        trend = [row for row in self.rows if row[0] >= 10]
        for column, name in ((1, "RSS"), (2, "PSS")):
            a = [row[column] / MB for row in first]
            b = [row[column] / MB for row in last]
            base = statistics.median(a)
            slope = slope_per_reload([(row[0], row[column] / MB) for row in trend])
            print(f"{name}: median of reloads 10-19 {base:.0f} MB (range {min(a):.0f}-{max(a):.0f}), "
                  f"of reloads {RELOADS - 9}-{RELOADS} {statistics.median(b):.0f} MB (range {min(b):.0f}-{max(b):.0f}): "
                  f"{100 * (statistics.median(b) - base) / base:+.1f} % (goal: within 10 %); "
                  f"trend {100 * slope:+.1f} MB per 100 reloads ({100 * 100 * slope / base:+.1f} % of the first median)",
                  flush=True)
        Gtk.main_quit()


def slope_per_reload(points):
    """Least-squares slope of (reload, MB) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def pressure_settings():
    """The web process's memory-pressure settings from the environment; WebKit's defaults if unset."""
    settings = WebKit2.MemoryPressureSettings.new()
    if os.environ.get("PRESSURE_LIMIT_MB"):
        settings.set_memory_limit(int(os.environ["PRESSURE_LIMIT_MB"]))
    if os.environ.get("PRESSURE_POLL_S"):
        settings.set_poll_interval(float(os.environ["PRESSURE_POLL_S"]))
    if os.environ.get("PRESSURE_STRICT"):
        settings.set_strict_threshold(float(os.environ["PRESSURE_STRICT"]))
    if os.environ.get("PRESSURE_CONSERVATIVE"):
        settings.set_conservative_threshold(float(os.environ["PRESSURE_CONSERVATIVE"]))
    return settings


def main():
    server = serve(os.path.abspath(DIST))
    Bench(f"http://127.0.0.1:{server.server_address[1]}/index.html#/dashboard")
    Gtk.main()
    server.shutdown()


if __name__ == "__main__":
    main()
