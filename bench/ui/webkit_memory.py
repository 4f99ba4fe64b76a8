"""Memory of the dashboard page in WebKitGTK's web process (the engine of the real program) over
200 reloads of the recent list, each bringing 100 new items whose thumbnails are all drawn,
against the figure after the first 10.

The built UI (ui/dist) is served on 127.0.0.1 and loaded in a bare WebKitGTK view with the
in-page backend of page_backend.js. Run with Debian's python3 (python3-gi, gir1.2-webkit2-4.1),
after `npm run build` in ui/, under a virtual display inside a private network namespace:

  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh env NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 bench/ui/webkit_memory.py
"""
import base64
import functools
import http.server
import json
import os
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
CHECKPOINTS = {10, 50, 100, 150, RELOADS}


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
        # The program's own setting: the smallest in-memory caches.
        WebKit2.WebContext.get_default().set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
        self.view = WebKit2.WebView(user_content_manager=manager)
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

    # The page says when the rows of the current batch are drawn with their thumbnails.
    def poll(self):
        self.js("""(() => {
          const n = document.querySelectorAll('img[src^="data:"]').length
          const first = document.querySelector('.rl-name')?.textContent || ''
          if (n === %d && first.startsWith('IMG_%d_') && !window.__benchSent) {
            window.__benchSent = true
            window.webkit.messageHandlers.bench.postMessage('drawn')
          }
        })()""" % (ITEMS, self.reload))
        return True

    def on_message(self, _manager, _value):
        if self.reload in CHECKPOINTS:
            # Give the engine's own collector a moment; the page cannot force one.
            GLib.timeout_add(3000, self.measure_then_next)
        else:
            self.next()

    def measure_then_next(self):
        rss, pss = web_process_memory_kb()
        self.rows.append((self.reload, rss, pss))
        print(f"after {self.reload:3d} reloads: web process RSS {rss} KB, PSS {pss} KB", flush=True)
        self.next()
        return False

    def next(self):
        if self.reload >= RELOADS:
            self.finish()
            return
        self.reload += 1
        self.js("""window.__benchSent = false; window.__bench.batch = %d;
          window.dispatchEvent(new CustomEvent('shell-event', {detail: '{"event":"dashboard-refresh","payload":null}'}))""" % self.reload)

    def finish(self):
        base, last = self.rows[0], self.rows[-1]
        print(f"{RELOADS * ITEMS + ITEMS} thumbnails drawn in {time.monotonic() - self.started:.1f} s")
        print(f"growth from reload {base[0]} to {last[0]}: RSS {100 * (last[1] - base[1]) / base[1]:.1f} %, "
              f"PSS {100 * (last[2] - base[2]) / base[2]:.1f} % (goal: within 10 %)", flush=True)
        Gtk.main_quit()


def main():
    server = serve(os.path.abspath(DIST))
    Bench(f"http://127.0.0.1:{server.server_address[1]}/index.html#/dashboard")
    Gtk.main()
    server.shutdown()


if __name__ == "__main__":
    main()
