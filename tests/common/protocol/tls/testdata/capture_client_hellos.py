#!/usr/bin/env python3
"""Captures the first TLS record (the ClientHello) that real clients send.

  openssl_example_com.hex   openssl s_client -servername example.com
  chromium_test_example.hex headless chromium for https://test.example (skipped without it)

A TCP listener on 127.0.0.1 reads until the first record is complete, then closes.
Run from this folder: /usr/bin/python3 capture_client_hellos.py
"""
import os
import shutil
import socket
import subprocess
import tempfile


def capture(cmd_for_port, out):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    port = srv.getsockname()[1]
    proc = subprocess.Popen(cmd_for_port(port), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        conn, _ = srv.accept()
        conn.settimeout(30)
        data = b""
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
    record = data[:5 + int.from_bytes(data[3:5], "big")]
    with open(out, "w") as f:
        f.write(record.hex() + "\n")
    print(out, len(record), "bytes")


os.chdir(os.path.dirname(os.path.abspath(__file__)))
capture(lambda p: ["openssl", "s_client", "-connect", f"127.0.0.1:{p}", "-servername", "example.com"],
        "openssl_example_com.hex")
if shutil.which("chromium"):
    profile = tempfile.mkdtemp(prefix="chromium-tls-")
    capture(lambda p: ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       f"--user-data-dir={profile}", "--host-resolver-rules=MAP test.example 127.0.0.1",
                       f"https://test.example:{p}/"],
            "chromium_test_example.hex")
