"""Headless Chromium on the built page, for the page's tests and benchmark.

Serves the page's folder (and a folder of fixtures under /fixtures/) from a local HTTP server
on a free port, and starts Debian's chromium through chromedriver with a throw-away profile and
HOME. Chromium resolves no host but the local one, so a page that tried to fetch anything from
the network would fail visibly.
"""
import base64
import functools
import http.server
import os
import shutil
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


class _Handler(http.server.SimpleHTTPRequestHandler):
    fixtures = ""
    requests = None

    def translate_path(self, path):
        clean = urllib.parse.urlsplit(path).path
        if clean.startswith("/fixtures/"):
            return os.path.join(self.fixtures, os.path.basename(urllib.parse.unquote(clean)))
        return super().translate_path(path)

    def log_message(self, format, *args):
        self.requests.append(self.path)


class Page:
    def __init__(self, site, fixtures):
        self.requests = []
        self.foreign = []  # what any page opened fetched from elsewhere
        handler = functools.partial(
            type("Handler", (_Handler,), {"fixtures": fixtures, "requests": self.requests}), directory=site)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.home = tempfile.mkdtemp(prefix="qv-web-home-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required",
                     "--window-size=1400,1000",
                     f"--user-data-dir={os.path.join(self.home, 'profile')}",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
            options.add_argument(flag)
        env = dict(os.environ, HOME=self.home)
        service = Service(executable_path="/usr/bin/chromedriver", env=env,
                          log_path=os.path.join(self.home, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(120)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.server.shutdown()
            shutil.rmtree(self.home, ignore_errors=True)

    def url(self, query=""):
        return f"{self.origin}/index.html" + (f"?{query}" if query else "")

    def open(self, query=""):
        self.driver.get(self.url(query))
        self.wait_ready()
        self.foreign += self.foreign_requests()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; messages: {self.messages()!r}")

    def wait_ready(self, timeout=60):
        self.wait(lambda: self.js("return document.body && document.body.dataset.ready === '1'"),
                  "the frame to be drawn (data-ready=1)", timeout)

    def messages(self):
        try:
            return self.js("return document.getElementById('messages').textContent")
        except Exception:  # the page may not be there yet
            return ""

    def canvas_rgba(self):
        """The output canvas as (width, height, RGBA bytes)."""
        width, height, data = self.js("""
            const c = document.getElementById('output');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
            return [c.width, c.height, btoa(s)];""")
        return width, height, base64.b64decode(data)

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.driver.current_url).query))

    def foreign_requests(self):
        """Resources the page fetched from anywhere but its own server."""
        return self.js("""
            return performance.getEntriesByType('resource').map(e => e.name)
                .filter(n => !n.startsWith(location.origin + '/') && !n.startsWith('blob:') && !n.startsWith('data:'));""")
