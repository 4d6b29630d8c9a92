#!/usr/bin/env python3
"""Writes a large geosite.dat and geoip.dat for the routing benchmark into the given folder.

geosite.dat holds the list BIG (tens of thousands of domains: 99% domain and full
entries, 0.9% keywords and 0.1% regular expressions, about the shares of real lists) and the list NAMES with the plain
host names the benchmark queries; geoip.dat holds BIG, a country-sized IP list. Both are
pseudo-random with a fixed seed and encoded with protoc from tests/support/geo/geo.proto.
"""
import os
import random
import subprocess
import sys

out = sys.argv[1]
domains = int(sys.argv[2]) if len(sys.argv) > 2 else 60000
os.makedirs(out, exist_ok=True)
rng = random.Random(20261216)
root = os.path.join(os.path.dirname(__file__), "..")
proto_dir = os.path.join(root, "tests", "support", "geo")
letters = "abcdefghijklmnopqrstuvwxyz0123456789-"
tlds = ["com", "net", "org", "cn", "io", "ru", "de", "co.uk", "com.cn", "info"]


def label(lo=3, hi=12):
    return "".join(rng.choice(letters[:36]) for _ in range(rng.randint(lo, hi)))


def name():
    parts = [label() for _ in range(rng.choice([1, 1, 1, 2]))]
    return ".".join(parts + [rng.choice(tlds)])


def encode(message, text, path):
    with open(path, "wb") as f:
        subprocess.run(["protoc", "-I", proto_dir, "--encode=vexlo.geo." + message,
                        os.path.join(proto_dir, "geo.proto")], input=text.encode(), stdout=f, check=True)


site = ['entry {\n  country_code: "BIG"']
names = []
for i in range(domains):
    r = rng.random()
    n = name()
    names.append(n)
    if r < 0.74:
        site.append(f'  domain {{ type: RootDomain value: "{n}" }}')
    elif r < 0.99:
        site.append(f'  domain {{ type: Full value: "{n}" }}')
    elif r < 0.999:
        site.append(f'  domain {{ type: Plain value: "{label(5, 9)}" }}')
    else:
        site.append(f'  domain {{ type: Regex value: "^{label(4, 6)}[0-9]+\\\\.{rng.choice(tlds)}$" }}')
site.append("}")
# Queries: half are names of the list (or below them), half unknown names.
queries = []
for i in range(20000):
    if i % 2:
        queries.append(("www." if i % 4 == 1 else "") + rng.choice(names))
    else:
        queries.append(name())
site.append('entry {\n  country_code: "NAMES"')
site.extend(f'  domain {{ type: Full value: "{q}" }}' for q in queries)
site.append("}")
encode("GeoSiteList", "\n".join(site) + "\n", os.path.join(out, "geosite.dat"))


def octal(bs):
    return "".join(f"\\{b:03o}" for b in bs)


ip = ['entry {\n  country_code: "BIG"']
for i in range(9000):
    prefix = rng.choice([16, 18, 19, 20, 21, 22, 22, 23, 24, 24, 24])
    addr = rng.getrandbits(32) & ~((1 << (32 - prefix)) - 1)
    ip.append(f'  cidr {{ ip: "{octal(addr.to_bytes(4, "big"))}" prefix: {prefix} }}')
for i in range(3000):
    prefix = rng.choice([29, 32, 32, 36, 40, 48])
    addr = (0x2400 << 112 | rng.getrandbits(112)) & ~((1 << (128 - prefix)) - 1)
    ip.append(f'  cidr {{ ip: "{octal(addr.to_bytes(16, "big"))}" prefix: {prefix} }}')
ip.append("}")
encode("GeoIPList", "\n".join(ip) + "\n", os.path.join(out, "geoip.dat"))
print(f"gen_geo_fixture: {domains} domains, 9000 + 3000 CIDRs in {out}")
