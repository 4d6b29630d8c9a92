#!/usr/bin/env python3
"""Captures the first QUIC datagrams that headless chromium sends for https://test.example/.

A UDP socket on 127.0.0.1:443 stays silent, so chromium sends its Initial packets (and
retransmits them). Each datagram received is written as one hex line to the output file.
Run as root (port 443):  python3 capture_chromium.py chromium_initial.hex
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

out = sys.argv[1] if len(sys.argv) > 1 else "chromium_initial.hex"
want = int(sys.argv[2]) if len(sys.argv) > 2 else 4

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 443))
sock.settimeout(1.0)

profile = tempfile.mkdtemp(prefix="chromium-quic-")
cmd = [
    "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    f"--user-data-dir={profile}", "--enable-quic",
    "--origin-to-force-quic-on=test.example:443",
    "--host-resolver-rules=MAP test.example 127.0.0.1",
    "https://test.example/",
]
browser = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
datagrams = []
deadline = time.time() + 30
try:
    while len(datagrams) < want and time.time() < deadline:
        try:
            data, _ = sock.recvfrom(65535)
        except socket.timeout:
            continue
        datagrams.append(data)
finally:
    browser.terminate()
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        browser.kill()

with open(out, "w") as f:
    for d in datagrams:
        f.write(d.hex() + "\n")
print(f"captured {len(datagrams)} datagrams: {[len(d) for d in datagrams]}")
sys.exit(0 if datagrams else 1)
