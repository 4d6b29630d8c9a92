// Writes the known-answer files beside this folder (../*.json) from independent JavaScript
// implementations, so the C++ tests compare against a second implementation without needing
// node. Run: npm ci && node gen.mjs. Every input is fixed, so the output is reproducible.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { blake3 } from '@noble/hashes/blake3.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { CipherSuite, Aes128Gcm, Aes256Gcm, HkdfSha256, DhkemX25519HkdfSha256 } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';

const out = join(dirname(fileURLToPath(import.meta.url)), '..');
const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
// Deterministic "random" bytes: SHAKE256 of a label.
const bytes = (label, n) => shake256(utf8(label), { dkLen: n });
const write = (name, obj) => writeFileSync(join(out, name), JSON.stringify(obj, null, 1) + '\n');

// ---- BLAKE3: the layout of the reference test vectors (input byte i is i % 251; 131 output
// bytes so the extended output crosses a block) plus a binary key-derivation context.
{
  const key = utf8('whats the Elvish word for friend');
  const context = 'BLAKE3 2019-12-27 16:29:52 test vectors context';
  const lens = [0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2048, 2049,
    3072, 3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400];
  const input = (n) => Uint8Array.from({ length: n }, (_, i) => i % 251);
  const cases = lens.map((n) => ({
    input_len: n,
    hash: hex(blake3(input(n), { dkLen: 131 })),
    keyed_hash: hex(blake3(input(n), { dkLen: 131, key })),
    derive_key: hex(blake3(input(n), { dkLen: 131, context: utf8(context) })),
  }));
  const rawContext = bytes('blake3 raw context', 1216);
  const material = bytes('blake3 key material', 96);
  write('blake3.json', {
    key: hex(key),
    context_string: context,
    cases,
    raw_context: { context: hex(rawContext), material: hex(material), derive_key: hex(blake3(material, { dkLen: 32, context: rawContext })) },
  });
}

// ---- ML-KEM-768: key generation from (d, z), encapsulation from m, and decapsulation of a
// ciphertext with one flipped bit (implicit rejection key).
{
  const cases = [];
  for (let i = 0; i < 3; i++) {
    const d = bytes(`mlkem d ${i}`, 32);
    const z = bytes(`mlkem z ${i}`, 32);
    const m = bytes(`mlkem m ${i}`, 32);
    const seed = new Uint8Array([...d, ...z]);
    const { publicKey, secretKey } = ml_kem768.keygen(seed);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
    if (hex(ml_kem768.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) throw new Error('round trip');
    const bad = Uint8Array.from(cipherText);
    const at = [0, 700, 1087][i];
    bad[at] ^= 1 << i;
    const rejected = ml_kem768.decapsulate(bad, secretKey);
    cases.push({ d: hex(d), z: hex(z), ek: hex(publicKey), dk: hex(secretKey), m: hex(m), ct: hex(cipherText),
      ss: hex(sharedSecret), bad_ct_index: at, bad_ct_xor: 1 << i, bad_ss: hex(rejected) });
  }
  write('mlkem768.json', { cases });
}

// ---- ML-DSA-65 verification: deterministic signatures from a fixed key, the verdict of the
// independent verifier on good and tampered inputs.
{
  const { publicKey, secretKey } = ml_dsa65.keygen(bytes('mldsa seed', 32));
  const other = ml_dsa65.keygen(bytes('mldsa other seed', 32)).publicKey;
  const sign = (msg, context) => ml_dsa65.sign(msg, secretKey, { context, extraEntropy: false });
  const msg = bytes('mldsa message', 64);
  const ctx = utf8('vexlo test context');
  const ctxMax = bytes('mldsa long context', 255);
  const good = sign(msg, new Uint8Array());
  const withCtx = sign(msg, ctx);
  const longMsg = bytes('mldsa long message', 700);
  const longSig = sign(longMsg, ctxMax);
  // A tampered signature is written as the index of a good one and one byte set anew.
  const sigs = [good, withCtx, longSig];
  const keys = [publicKey, other];
  const H = 48 + 3200; // start of the hint block: 55 positions, then 6 running counts
  const msgs = [msg, longMsg, Uint8Array.from(msg, (b, i) => (i === 10 ? b ^ 0x80 : b))];
  const ctxs = [new Uint8Array(), ctx, ctxMax, utf8('vexlo test contexT')];
  const cases = [
    ['empty context', 0, 0, 0, 0],
    ['with context', 0, 0, 1, 1],
    ['255-byte context, long message', 0, 1, 2, 2],
    ['signature made with a context, verified without', 0, 0, 0, 1],
    ['other context', 0, 0, 3, 1],
    ['message changed', 0, 2, 0, 0],
    ['other public key', 1, 0, 0, 0],
    ['challenge hash changed', 0, 0, 0, 0, [0, good[0] ^ 1]],
    ['response changed', 0, 0, 0, 0, [48 + 1000, good[48 + 1000] ^ 4]],
    ['hint count above the limit', 0, 0, 0, 0, [H + 55, 56]],
    ['hint counts decreasing', 0, 0, 0, 0, [H + 55 + 5, 0]],
    ['hint positions not increasing', 0, 0, 0, 0, [H + 1, good[H]]],
    ['unused hint position not zero', 0, 0, 0, 0, [H + 54, 1]],
  ].map(([name, key, m, c, sig, set]) => {
    const s = Uint8Array.from(sigs[sig]);
    if (set) s[set[0]] = set[1];
    return { name, key, msg: m, ctx: c, sig, ...(set ? { set } : {}),
      valid: ml_dsa65.verify(s, msgs[m], keys[key], { context: ctxs[c] }) };
  });
  if (good[H + 55 + 4] === 0 || good[H + 55] < 2) throw new Error('pick another message: too few hints');
  if (!cases[0].valid || !cases[1].valid || !cases[2].valid) throw new Error('good signatures must verify');
  write('mldsa65.json', { keys: keys.map(hex), msgs: msgs.map(hex), ctxs: ctxs.map(hex), sigs: sigs.map(hex), cases });
}

// ---- HPKE base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, each AEAD: the recipient's and
// the ephemeral key pairs derived from fixed ikm (so the encapsulation is fixed), three
// sealed messages in sequence, and exported secrets.
{
  const buf = (u8) => u8.slice().buffer;
  const kem = new DhkemX25519HkdfSha256();
  const aeads = [[1, new Aes128Gcm()], [2, new Aes256Gcm()], [3, new Chacha20Poly1305()]];
  const cases = [];
  for (const [aeadId, aead] of aeads) {
    for (let i = 0; i < 2; i++) {
      const tag = `hpke ${aeadId} ${i}`;
      const suite = new CipherSuite({ kem, kdf: new HkdfSha256(), aead });
      const ikmR = bytes(`${tag} ikmR`, 32);
      const ikmE = bytes(`${tag} ikmE`, 32);
      const info = bytes(`${tag} info`, [0, 7, 90][i + aeadId - 1]);
      const recipient = await kem.deriveKeyPair(buf(ikmR));
      const ephemeral = await kem.deriveKeyPair(buf(ikmE));
      const sender = await suite.createSenderContext({ recipientPublicKey: recipient.publicKey, ekm: buf(ikmE), info: buf(info) });
      const receiver = await suite.createRecipientContext({ recipientKey: recipient.privateKey, enc: sender.enc, info: buf(info) });
      const msgs = [];
      for (let k = 0; k < 3; k++) {
        const pt = bytes(`${tag} pt ${k}`, [0, 29, 300][k]);
        const aad = bytes(`${tag} aad ${k}`, [13, 0, 41][k]);
        const ct = new Uint8Array(await sender.seal(buf(pt), buf(aad)));
        if (hex(await receiver.open(buf(ct), buf(aad))) !== hex(pt)) throw new Error('hpke round trip');
        msgs.push({ pt: hex(pt), aad: hex(aad), ct: hex(ct) });
      }
      const exports = [];
      for (const [ctxLen, len] of [[0, 32], [11, 1], [5, 100]]) {
        const context = bytes(`${tag} export ${len}`, ctxLen);
        exports.push({ context: hex(context), length: len, secret: hex(await sender.export(buf(context), len)) });
      }
      cases.push({
        aead: aeadId, ikmR: hex(ikmR), skR: hex(await kem.serializePrivateKey(recipient.privateKey)),
        pkR: hex(await kem.serializePublicKey(recipient.publicKey)), ikmE: hex(ikmE),
        skE: hex(await kem.serializePrivateKey(ephemeral.privateKey)), enc: hex(sender.enc), info: hex(info), msgs, exports,
      });
    }
  }
  write('hpke.json', { kem: 32, kdf: 1, cases });
}
