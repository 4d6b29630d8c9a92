// Writes ../token.json from independent JavaScript implementations (@noble/curves X25519 and
// Ed25519, @noble/hashes HKDF and HMAC, node:crypto AES-256-GCM), so the C++ tests check the
// REALITY token and certificate proof against a second implementation without needing node.
// Run: npm ci && node gen.mjs. Every input is fixed, so the output is reproducible.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createCipheriv } from 'node:crypto';
import { x25519, ed25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { shake256 } from '@noble/hashes/sha3.js';

const out = join(dirname(fileURLToPath(import.meta.url)), '..');
const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
const bytes = (label, n) => shake256(utf8(label), { dkLen: n });
const u16 = (v) => [v >> 8, v & 255];
const u24 = (v) => [v >> 16, (v >> 8) & 255, v & 255];
const cat = (...parts) => Uint8Array.from(parts.flatMap((p) => Array.from(p)));

// A ClientHello message (header included) with a zero session id, one key share and SNI.
function hello(random, group, share, sni) {
  const ks = cat(u16(group), u16(share.length), share);
  const keyShare = cat(u16(51), u16(ks.length + 2), u16(ks.length), ks);
  const name = utf8(sni);
  const sniList = cat([0], u16(name.length), name);
  const sniExt = cat(u16(0), u16(sniList.length + 2), u16(sniList.length), sniList);
  const versions = cat(u16(43), u16(3), [2], u16(0x0304));
  const exts = cat(sniExt, versions, keyShare);
  const body = cat(u16(0x0303), random, [32], new Uint8Array(32), u16(2), u16(0x1301), [1, 0], u16(exts.length), exts);
  return cat([1], u24(body.length), body);
}

const cases = [];
for (const [name, group, shortId, time] of [
  ['x25519', 29, '0123', 0x6767a0b1],
  ['x25519mlkem768', 4588, '0123456789abcdef', 0x80000001],
]) {
  const clientPriv = bytes(`reality client ${name}`, 32);
  const serverPriv = bytes(`reality server ${name}`, 32);
  const serverPub = x25519.getPublicKey(serverPriv);
  const clientPub = x25519.getPublicKey(clientPriv);
  // The hybrid share: the ML-KEM-768 encapsulation key (random bytes here) then X25519.
  const share = group === 29 ? clientPub : cat(bytes(`mlkem ek ${name}`, 1184), clientPub);
  const random = bytes(`reality random ${name}`, 32);
  const zero = hello(random, group, share, 'www.example.com');
  const shared = x25519.getSharedSecret(clientPriv, serverPub);
  const authKey = hkdf(sha256, shared, random.slice(0, 20), utf8('REALITY'), 32);
  const sid = Buffer.from(shortId.padEnd(16, '0'), 'hex');
  const plain = cat([26, 3, 27, 0], [time >>> 24, (time >>> 16) & 255, (time >>> 8) & 255, time & 255], sid);
  const c = createCipheriv('aes-256-gcm', authKey, random.slice(20, 32));
  c.setAAD(zero);
  const token = cat(c.update(plain), c.final(), c.getAuthTag());
  const sealed = Uint8Array.from(zero);
  sealed.set(token, 39);
  const edSeed = bytes(`reality ed25519 ${name}`, 32);
  const edPub = ed25519.getPublicKey(edSeed);
  cases.push({
    name,
    client_private: hex(clientPriv),
    server_private: hex(serverPriv),
    server_public: hex(serverPub),
    unix_time: time,
    short_id: shortId,
    hello: hex(zero),
    auth_key: hex(authKey),
    sealed_hello: hex(sealed),
    ed25519_public: hex(edPub),
    proof: hex(hmac(sha512, authKey, edPub)),
  });
}
writeFileSync(join(out, 'token.json'), JSON.stringify({ cases }, null, 1) + '\n');
