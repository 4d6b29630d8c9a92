#!/usr/bin/env python3
"""Loads http://127.0.0.1:PORT/ in headless chromium and prints, as JSON, the request
headers of its navigation: {"headers": [[name, value], ...]} in the order sent.

127.0.0.1 is a secure context for chromium, so it sends its client hints and Sec-Fetch
headers over plain HTTP. Exits 2 when chromium is not installed, 1 when it did not load the page.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

browser = shutil.which("chromium")
if not browser:
    sys.exit(2)

seen = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/":
            seen.append(self.headers.items())
        body = b"<html><body>ok</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
profile = tempfile.mkdtemp(prefix="chromium-headers-")
try:
    subprocess.run([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={profile}", "--dump-dom",
                    f"http://127.0.0.1:{server.server_address[1]}/"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                   # chromium's own scratch files go into the profile, removed below
                   env=dict(os.environ, TMPDIR=profile))
except subprocess.TimeoutExpired:
    pass  # killed; the request may still have arrived
finally:
    server.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
if not seen:
    sys.exit(1)
print(json.dumps({"headers": [[k, v] for k, v in seen[0]]}))
