// Writes ../vmess.json: VMess command keys, the nested-HMAC key derivation, auth IDs, sealed
// request and response header envelopes and body chunk streams, computed with independent
// JavaScript implementations (@noble/hashes, @noble/ciphers). The C++ tests read the committed
// file, so they need no node. Run: npm ci && node gen.mjs. Every input is fixed.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hmac } from '@noble/hashes/hmac.js';
import { md5 } from '@noble/hashes/legacy.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { shake128 } from '@noble/hashes/sha3.js';
import { ecb, gcm } from '@noble/ciphers/aes.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'vmess.json');
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...a) => { const r = new Uint8Array(a.reduce((n, x) => n + x.length, 0)); let i = 0; for (const x of a) { r.set(x, i); i += x.length; } return r; };
const be16 = (n) => Uint8Array.of((n >> 8) & 255, n & 255);
const be32 = (n) => Uint8Array.of((n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
// The bytes the C++ tests' random hook hands out: 0xA0, 0xA1, ... from the start of each call.
const hookBytes = (n) => Uint8Array.from({ length: n }, (_, i) => (0xA0 + i) & 255);

const cmdKey = (uuidHex) => md5(cat(unhex(uuidHex), utf8('c48619fe-8f02-49e0-b9e9-edf763e17e21')));

// The derivation: HMAC-SHA256 keyed "VMess AEAD KDF", then one HMAC level per path element,
// each built on the level below as its hash function.
function kdf(key, ...path) {
  let h = { fn: (m) => hmac(sha256, utf8('VMess AEAD KDF'), m), create: () => hmac.create(sha256, utf8('VMess AEAD KDF')) };
  for (const p of path) {
    const inner = h;
    const asHash = Object.assign((m) => inner.fn(m), { blockLen: 64, outputLen: 32, create: inner.create });
    h = { fn: (m) => hmac(asHash, p, m), create: () => hmac.create(asHash, p) };
  }
  return h.fn(key);
}

function crc32(data) {
  let c = ~0;
  for (const b of data) { c ^= b; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xEDB88320 & -(c & 1)); }
  return ~c >>> 0;
}

function authId(key, t, rand4) {
  const p = cat(new Uint8Array(4), be32(t), rand4);
  const plain = cat(p, be32(crc32(p)));
  return ecb(kdf(key, utf8('AES Auth ID Encryption')).slice(0, 16), { disablePadding: true }).encrypt(plain);
}

function sealHeader(key, header, t) {
  const aid = authId(key, t, hookBytes(4));
  const nonce = hookBytes(8);
  const len = gcm(kdf(key, utf8('VMess Header AEAD Key_Length'), aid, nonce).slice(0, 16),
    kdf(key, utf8('VMess Header AEAD Nonce_Length'), aid, nonce).slice(0, 12), aid).encrypt(be16(header.length));
  const body = gcm(kdf(key, utf8('VMess Header AEAD Key'), aid, nonce).slice(0, 16),
    kdf(key, utf8('VMess Header AEAD Nonce'), aid, nonce).slice(0, 12), aid).encrypt(header);
  return { auth_id: hex(aid), envelope: hex(cat(aid, len, nonce, body)) };
}

function fnv1a(data) {
  let h = 0x811C9DC5;
  for (const b of data) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h;
}

// One direction's chunk writer.
function bodyWriter({ sec, opt, cmd, key, iv, reqKey, reqIv }) {
  const chachaKey = (k) => { const a = md5(k); return cat(a, md5(a)); };
  const sealer = (k, base) => {
    let count = 0;
    const make = (n) => (sec === 3 ? gcm(k, n) : chacha20poly1305(chachaKey(k), n));
    return (p) => { const n = cat(be16(count++ & 0xffff), base.slice(2, 12)); return make(n).encrypt(p); };
  };
  const body = sec === 3 || sec === 4 ? sealer(key, iv) : null;
  const overhead = body ? 16 : 0;
  const shakeStream = opt & 0x04 ? shake128.create({}).update(iv) : null;
  const next = () => { const b = shakeStream.xof(2); return (b[0] << 8) | b[1]; };
  const plain = sec === 5 && cmd !== 2;
  const padding = !!(opt & 0x08) && !!shakeStream && !plain;
  const authLen = opt & 0x10 && body ? sealer(kdf(reqKey, utf8('auth_len')).slice(0, 16), reqIv) : null;
  const sizeBytes = authLen ? 18 : 2;
  const encodeLen = (n) => (authLen ? authLen(be16(n - 16)) : be16(shakeStream ? (n ^ next()) : n));
  const piece = 8192 - overhead - sizeBytes - (padding ? 64 : 0);
  const chunk = (p) => {
    if (plain) return cat(encodeLen(p.length), p);
    const pad = padding ? next() % 64 : 0;
    const sealed = body ? body(p) : p;
    return cat(encodeLen(sealed.length + pad), sealed, new Uint8Array(pad));
  };
  return {
    write: (payload) => {
      // A datagram that cannot fit one chunk is dropped before anything is drawn for it.
      if (cmd === 2) return sizeBytes + overhead + (padding ? 64 : 0) + payload.length > 8192 ? new Uint8Array(0) : chunk(payload);
      const parts = [];
      for (let i = 0; i < payload.length; i += plain ? 8192 : piece) parts.push(chunk(payload.slice(i, i + (plain ? 8192 : piece))));
      return cat(...parts);
    },
    end: () => chunk(new Uint8Array(0)),
  };
}

// Payload byte i is (7 i + seed) mod 256.
const pattern = (n, seed) => Object.assign(Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 255), { seed });
const vectors = {};

vectors.cmd_keys = ['00000000000000000000000000000000', 'b831381d63244d53ad4f8cda48b30811'].map((u) => ({ uuid: u, cmd_key: hex(cmdKey(u)) }));

const key = cmdKey('b831381d63244d53ad4f8cda48b30811');
vectors.kdf = [[], ['AES Auth ID Encryption'], ['VMess Header AEAD Key', '0102', 'abcdef'], ['auth_len']].map((labels) => {
  const path = labels.map((l, i) => (i === 0 ? utf8(l) : unhex(l)));
  return { key: hex(key), path: labels, out: hex(kdf(key, ...path)) };
});

vectors.auth_id = { cmd_key: hex(key), time: 1700000000, random: hex(hookBytes(4)), auth_id: hex(authId(key, 1700000000, hookBytes(4))) };

// A request header with P = 3 (padding bytes 0xA0..), TCP to 127.0.0.1:80, options 0x0D, AES.
{
  const h0 = cat(Uint8Array.of(1), pattern(16, 1), pattern(16, 2), Uint8Array.of(0x5A, 0x0D, (3 << 4) | 3, 0, 1),
    be16(80), Uint8Array.of(1, 127, 0, 0, 1), hookBytes(3));
  const header = cat(h0, be32(fnv1a(h0)));
  vectors.header = { cmd_key: hex(key), time: 1700000000, plain: hex(header), ...sealHeader(key, header, 1700000000) };
}

// The response header envelope for body key/IV pattern(16,1)/pattern(16,2) (request side).
{
  const rk = sha256(pattern(16, 2)).slice(0, 16), riv = sha256(pattern(16, 1)).slice(0, 16);
  const head = Uint8Array.of(0x5A, 0, 0, 0);
  const len = gcm(kdf(rk, utf8('AEAD Resp Header Len Key')).slice(0, 16), kdf(riv, utf8('AEAD Resp Header Len IV')).slice(0, 12)).encrypt(be16(4));
  const body = gcm(kdf(rk, utf8('AEAD Resp Header Key')).slice(0, 16), kdf(riv, utf8('AEAD Resp Header IV')).slice(0, 12)).encrypt(head);
  vectors.response = { request_body_iv: hex(pattern(16, 1)), request_body_key: hex(pattern(16, 2)), check: 0x5A, envelope: hex(cat(len, body)) };
}

// Body streams, request direction (writes: 10 bytes, 9000 bytes, then the end marker; for
// datagrams 10, 8150 (too large once sealed and padded: dropped) and 1400 bytes) and the
// response direction (same payloads, response keys).
vectors.bodies = [];
for (const [sec, opt, cmd] of [[3, 0x01, 1], [3, 0x0D, 1], [4, 0x0D, 1], [3, 0x1D, 1], [4, 0x1D, 1], [5, 0x05, 1],
  [5, 0x0D, 2], [3, 0x0D, 2], [4, 0x1D, 2]]) {
  const reqIv = pattern(16, 1), reqKey = pattern(16, 2);
  const payloads = cmd === 2 ? [pattern(10, 3), pattern(8150, 5), pattern(1400, 4)] : [pattern(10, 3), pattern(9000, 4)];
  const dirs = {};
  for (const [name, k, iv] of [['request', reqKey, reqIv], ['response', sha256(reqKey).slice(0, 16), sha256(reqIv).slice(0, 16)]]) {
    const w = bodyWriter({ sec, opt, cmd, key: k, iv, reqKey, reqIv });
    const wire = cat(...payloads.map((p) => w.write(p)), w.end());
    dirs[name] = { size: wire.length, head: hex(wire.slice(0, 96)), sha256: hex(sha256(wire)) };
  }
  vectors.bodies.push({ security: sec, option: opt, command: cmd, payloads: payloads.map((p) => ({ len: p.length, seed: p.seed })), ...dirs });
}

writeFileSync(out, JSON.stringify(vectors, null, 1) + '\n');
