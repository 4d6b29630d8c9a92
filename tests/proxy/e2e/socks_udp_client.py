#!/usr/bin/env python3
"""A SOCKS 5 UDP ASSOCIATE client and a UDP echo server, from the standard library only.

  socks_udp_client.py echo-server PORTFILE        serve UDP echo on 127.0.0.1, port written to PORTFILE
  socks_udp_client.py dns PROXYPORT DNSPORT NAME  ask 127.0.0.1:DNSPORT for NAME's A record
  socks_udp_client.py echo PROXYPORT ECHOPORT SIZE...  round-trip datagrams of these sizes
  socks_udp_client.py burst PROXYPORT ECHOPORT WANT SIZE...  datagrams of these sizes sent at
                                                  once; each reply is "whole N" (one of them,
                                                  as sent) or "broken N"; fails unless WANT come
                                                  back whole and none broken
  socks_udp_client.py frag PROXYPORT ECHOPORT     a FRAG=1 datagram is dropped
  socks_udp_client.py cone PROXYPORT PORT1 PORT2  two destinations over one association: each
                                                  reply names its own source
  socks_udp_client.py ends PROXYPORT ECHOPORT     (with a password) echoed while the association
                                                  lives; after its connection closes, datagrams
                                                  from new sockets are no longer relayed
Options before the mode: --user U --pass P.
"""
import random
import socket
import struct
import sys


def associate(proxy_port, user=None, password=None):
    tcp = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    if user is not None:
        tcp.sendall(b"\x05\x01\x02")
        assert tcp.recv(2) == b"\x05\x02"
        tcp.sendall(b"\x01" + bytes([len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
        assert tcp.recv(2) == b"\x01\x00"
    else:
        tcp.sendall(b"\x05\x01\x00")
        assert tcp.recv(2) == b"\x05\x00"
    tcp.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    rep = tcp.recv(10)
    assert rep[:4] == b"\x05\x00\x00\x01", rep
    relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(10)
    return tcp, udp, relay


def fresh_socket(timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    return s


def header(port, frag=0):
    return b"\x00\x00" + bytes([frag]) + b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def strip(reply):
    assert reply[:4] == b"\x00\x00\x00\x01", reply[:10]
    return reply[10:]


def dns_query(name):
    q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def main(argv):
    user = password = None
    while argv and argv[0].startswith("--"):
        if argv[0] == "--user":
            user = argv[1]
        elif argv[0] == "--pass":
            password = argv[1]
        argv = argv[2:]
    mode = argv[0]
    if mode == "echo-server":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("127.0.0.1", 0))
        with open(argv[1], "w") as f:
            f.write(str(s.getsockname()[1]))
        while True:
            data, addr = s.recvfrom(65535)
            s.sendto(data, addr)
    tcp, udp, relay = associate(int(argv[1]), user, password)
    if mode == "dns":
        udp.sendto(header(int(argv[2])) + dns_query(argv[3]), relay)
        answer = strip(udp.recvfrom(65535)[0])
        assert answer[:2] == b"\x12\x34"
        print(socket.inet_ntoa(answer[-4:]))
    elif mode == "echo":
        rnd = random.Random(7)
        for size in [int(x) for x in argv[3:]]:
            payload = bytes(rnd.getrandbits(8) for _ in range(size))
            udp.sendto(header(int(argv[2])) + payload, relay)
            got = strip(udp.recvfrom(65535)[0])
            assert got == payload, (size, len(got))
            print("ok", size)
    elif mode == "burst":
        rnd = random.Random(11)
        want = int(argv[3])
        sent = [bytes(rnd.getrandbits(8) for _ in range(int(x))) for x in argv[4:]]
        for payload in sent:
            udp.sendto(header(int(argv[2])) + payload, relay)
        whole = broken = 0
        udp.settimeout(60)
        try:
            while True:
                got = strip(udp.recvfrom(65535)[0])
                if got in sent:
                    whole += 1
                    print("whole", len(got))
                else:
                    broken += 1
                    print("broken", len(got))
                if whole >= want:
                    udp.settimeout(3)  # a late piece of a cut datagram would still show
        except socket.timeout:
            pass
        tcp.close()
        return 0 if whole == want and broken == 0 else 1
    elif mode == "cone":
        ports = [int(argv[2]), int(argv[3])]
        for round_ in range(3):
            for p in ports:
                udp.sendto(header(p) + b"to %d" % p, relay)
                reply = udp.recvfrom(65535)[0]
                source_port = struct.unpack(">H", reply[8:10])[0]
                assert source_port == p and strip(reply) == b"to %d" % p, (p, reply)
        print("ok")
    elif mode == "frag":
        udp.sendto(header(int(argv[2]), frag=1) + b"fragment", relay)
        udp.sendto(header(int(argv[2])) + b"whole", relay)
        # Datagrams keep their order on loopback: an echo of the fragment would come first.
        got = strip(udp.recvfrom(65535)[0])
        assert got == b"whole", got
        print("ok")
    elif mode == "ends":
        # The association admits the client's address: a second socket of it is relayed too.
        for sock in (udp, fresh_socket()):
            sock.sendto(header(int(argv[2])) + b"before", relay)
            assert strip(sock.recvfrom(65535)[0]) == b"before"
        tcp.close()
        # The engine notices the close in its own time: ask from new sockets (new datagram
        # connections) until one goes unanswered.
        for n in range(60):
            sock = fresh_socket(0.5)
            sock.sendto(header(int(argv[2])) + b"after %d" % n, relay)
            try:
                sock.recvfrom(65535)
            except socket.timeout:
                print("ok")
                return 0
        print("still relayed after the association ended")
        return 1
    tcp.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
