#!/usr/bin/python3
"""DNS queries through a SOCKS 5 proxy, built and read with dnspython.

  socks_dns.py udp PROXYPORT HOST PORT QUERY...   one UDP association; the queries go one after
                                                  another, each waiting for its reply
  socks_dns.py tcp PROXYPORT HOST PORT QUERY...   one CONNECT; all queries are sent, then the
                                                  write side is shut, then replies are read until
                                                  the proxy closes the connection

QUERY is NAME/TYPE, or NAME/TYPE/none when no reply is expected (the client then waits WAIT
seconds for a reply that should not come). Prints one line per reply or missing reply:
  NAME TYPE rcode=CODE answers=DATA,DATA ttl=TTL    or    NAME TYPE none
"""
import os
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

WAIT = float(os.environ.get("WAIT", "2"))


def describe(q, reply):
    answers = []
    ttl = "-"
    for rrset in reply.answer:
        ttl = str(rrset.ttl)
        for rd in rrset:
            answers.append(rd.to_text().replace(" ", "_"))
    return "%s %s rcode=%s id_ok=%d answers=%s ttl=%s tc=%d" % (
        q.question[0].name.to_text(), dns.rdatatype.to_text(q.question[0].rdtype),
        dns.rcode.to_text(reply.rcode()), int(reply.id == q.id), ",".join(answers), ttl,
        int(bool(reply.flags & dns.flags.TC)))


def parse_queries(args):
    out = []
    for a in args:
        parts = a.split("/")
        out.append((dns.message.make_query(parts[0], parts[1]), len(parts) > 2 and parts[2] == "none"))
    return out


def socks_hello(tcp):
    tcp.sendall(b"\x05\x01\x00")
    assert tcp.recv(2) == b"\x05\x00"


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def udp(proxy_port, host, port, queries):
    tcp = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    socks_hello(tcp)
    tcp.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    rep = tcp.recv(10)
    assert rep[:2] == b"\x05\x00", rep
    relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    header = b"\x00\x00\x00" + socks_addr(host, port)
    for q, none in queries:
        s.sendto(header + q.to_wire(), relay)
        s.settimeout(WAIT if none else 10)
        line = "%s %s none" % (q.question[0].name.to_text(), dns.rdatatype.to_text(q.question[0].rdtype))
        try:
            while True:
                data, _ = s.recvfrom(65535)
                reply = dns.message.from_wire(data[10:])
                if reply.id == q.id:
                    line = describe(q, reply)
                    break
                print("stray reply " + describe(q, reply))
        except socket.timeout:
            pass
        print(line, flush=True)
    tcp.close()


def read_exact(tcp, n):
    data = b""
    while len(data) < n:
        chunk = tcp.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp(proxy_port, host, port, queries):
    c = socket.create_connection(("127.0.0.1", proxy_port), timeout=20)
    socks_hello(c)
    c.sendall(b"\x05\x01\x00" + socks_addr(host, port))
    rep = read_exact(c, 10)
    assert rep[:2] == b"\x05\x00", rep
    for q, _ in queries:
        w = q.to_wire()
        c.sendall(struct.pack(">H", len(w)) + w)
    c.shutdown(socket.SHUT_WR)
    by_id = {q.id: q for q, _ in queries}
    seen = set()
    while True:
        n = read_exact(c, 2)
        if n is None:
            break
        reply = dns.message.from_wire(read_exact(c, struct.unpack(">H", n)[0]))
        q = by_id.get(reply.id)
        if q is None:
            print("stray reply id %d" % reply.id)
            continue
        seen.add(reply.id)
        print(describe(q, reply), flush=True)
    for q, _ in queries:
        if q.id not in seen:
            print("%s %s none" % (q.question[0].name.to_text(), dns.rdatatype.to_text(q.question[0].rdtype)))


if __name__ == "__main__":
    mode, proxy_port, host, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    {"udp": udp, "tcp": tcp}[mode](proxy_port, host, port, parse_queries(sys.argv[5:]))
