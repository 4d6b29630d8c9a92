#!/usr/bin/python3
"""An independent reader and writer of DNS messages (dnspython) for the codec tests.

Reads commands from standard input, one per line, and answers each with its output followed
by a line "--":
  describe HEX   the message's parts, one line each, in the codec's description format,
                 or "error CLASS" when dnspython refuses the message;
  make NAME      the hexadecimal wire form of one of the messages built below.
"""
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

OWN_FORMS = {"A", "AAAA", "CNAME", "NS", "PTR", "DNAME", "MX", "SOA"}
FLAGS = [(0x8000, "qr"), (0x0400, "aa"), (0x0200, "tc"), (0x0100, "rd"), (0x0080, "ra"),
         (0x0040, "z"), (0x0020, "ad"), (0x0010, "cd")]


def rdata_text(rd):
    if dns.rdatatype.to_text(rd.rdtype) in OWN_FORMS:
        return rd.to_text()
    d = rd.to_wire()
    return "\\# %d" % len(d) + ("" if not d else " " + d.hex())


def describe(wire):
    m = dns.message.from_wire(wire, one_rr_per_rrset=True)
    flags = int(m.flags)
    out = ["header id=%d opcode=%d rcode=%d flags=%s" % (
        m.id, (flags >> 11) & 0xF, flags & 0xF, ",".join(n for b, n in FLAGS if flags & b))]
    for q in m.question:
        out.append("q %s %s %s" % (q.name.to_text(), dns.rdataclass.to_text(q.rdclass),
                                   dns.rdatatype.to_text(q.rdtype)))
    for tag, section in (("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
        for rrset in section:
            for rd in rrset:
                out.append("%s %s %d %s %s %s" % (tag, rrset.name.to_text(), rrset.ttl,
                                                  dns.rdataclass.to_text(rrset.rdclass),
                                                  dns.rdatatype.to_text(rrset.rdtype), rdata_text(rd)))
    if m.opt is not None:
        ttl = m.opt.ttl
        out.append("edns udp=%d ext=%d version=%d do=%d z=%d" % (
            m.opt.rdclass, ttl >> 24, (ttl >> 16) & 0xFF, 1 if ttl & 0x8000 else 0, ttl & 0x7FFF))
        for o in m.opt[0].options:
            out.append("opt %d %s" % (int(o.otype), o.to_wire().hex()))
    return "\n".join(out)


def rr(text):
    return dns.rrset.from_text(*text.split(None, 4))


def response(qname, qtype, answers=(), authority=(), rcode=0, **kw):
    q = dns.message.make_query(qname, qtype, want_dnssec=False, **kw)
    m = dns.message.make_response(q)
    m.set_rcode(rcode)
    for a in answers:
        m.answer.append(rr(a))
    for a in authority:
        m.authority.append(rr(a))
    return m


def make(name):
    if name == "query_ecs_padding":
        ecs = dns.edns.ECSOption("192.0.2.0", 24, 0)
        pad = dns.edns.GenericOption(12, b"\0" * 20)
        m = dns.message.make_query("example.com.", "A", use_edns=0, payload=1350, want_dnssec=True,
                                   options=[ecs, pad])
        m.id = 4660
        return m
    if name == "cname_chain":
        m = response("www.example.com.", "A", answers=[
            "www.example.com. 300 IN CNAME web.example.com.",
            "web.example.com. 60 IN CNAME edge.cdn.example.net.",
            "edge.cdn.example.net. 20 IN A 198.51.100.7",
            "edge.cdn.example.net. 30 IN A 198.51.100.8"])
        m.id = 1
        return m
    if name == "nxdomain_soa":
        m = response("nothere.example.", "AAAA", rcode=3, authority=[
            "example. 3600 IN SOA ns1.example. hostmaster.example. 2024010101 7200 900 1209600 120"])
        m.id = 65535
        return m
    if name == "forty_a":
        m = response("many.test.", "A", answers=["many.test. 5 IN A 10.0.%d.%d" % (i // 250, i % 250 + 1)
                                                  for i in range(40)])
        m.id = 7
        return m
    if name == "aaaa_mixed":
        m = response("v6.test.", "AAAA", answers=[
            "v6.test. 0 IN AAAA 2001:db8::1", "v6.test. 4294967295 IN AAAA ::ffff:192.0.2.9",
            "v6.test. 10 IN AAAA fe80::1:2:3:4"])
        m.id = 300
        return m
    if name == "other_types":
        m = response("mail.test.", "MX", answers=[
            "mail.test. 60 IN MX 10 mx1.mail.test.", "mail.test. 60 IN TXT \"hello world\" \"x\"",
            "mail.test. 60 IN HTTPS 1 . alpn=h2", "mail.test. 60 IN NS ns.mail.test.",
            "mail.test. 60 IN PTR mail.test."])
        m.id = 2
        return m
    if name == "odd_labels":
        n = dns.name.Name([b"a.b", b"sp ace", b"\x80\x00", b"q\"()", b"test", b""])
        m = response(n, "A", answers=[n.to_text() + " 1 IN A 192.0.2.1"])
        m.id = 3
        return m
    if name == "badvers":
        m = response("x.test.", "A", use_edns=0, payload=4096)
        m.set_rcode(16)
        m.id = 9
        return m
    raise SystemExit("unknown message " + name)


def main():
    for line in sys.stdin:
        cmd, _, arg = line.strip().partition(" ")
        if cmd == "describe":
            try:
                print(describe(bytes.fromhex(arg)))
            except Exception as e:  # every refusal is an answer here
                print("error " + type(e).__name__)
        elif cmd == "make":
            print(make(arg).to_wire().hex())
        else:
            raise SystemExit("unknown command " + cmd)
        print("--", flush=True)


main()
