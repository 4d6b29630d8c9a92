// ML-DSA-65 from @noble/post-quantum, for the REALITY test servers (an implementation
// independent of ours). Keys come from a 32-byte seed given in hex.
//   node sign.mjs public SEED_HEX        prints the public key, unpadded URL-safe base64
//   node sign.mjs sign SEED_HEX MSG_HEX  prints the signature (empty context) in hex
// Install once with `npm ci` in this folder (scripts/setup.sh does).
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const [cmd, seedHex, msgHex] = process.argv.slice(2);
const seed = Buffer.from(seedHex ?? '', 'hex');
if (seed.length !== 32 || !['public', 'sign'].includes(cmd)) {
  process.stderr.write('usage: node sign.mjs public SEED_HEX | sign SEED_HEX MSG_HEX\n');
  process.exit(2);
}
const { publicKey, secretKey } = ml_dsa65.keygen(seed);
if (cmd === 'public') {
  process.stdout.write(Buffer.from(publicKey).toString('base64url') + '\n');
} else {
  const sig = ml_dsa65.sign(Buffer.from(msgHex ?? '', 'hex'), secretKey);
  process.stdout.write(Buffer.from(sig).toString('hex') + '\n');
}
