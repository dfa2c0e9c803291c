// UUID version 7: 48 bits of Unix milliseconds, then random bits. Versions of local edits are
// compared as text, so a later edit must never sort before an earlier one made in the same
// millisecond: within one millisecond the random part is counted upwards instead.

let lastMs = -1;
let lastRand: Uint8Array = new Uint8Array(10);

function increment(bytes: Uint8Array): boolean {
  for (let i = bytes.length - 1; i >= 0; i--) {
    if (bytes[i] < 0xff) {
      bytes[i]++;
      return true;
    }
    bytes[i] = 0;
  }
  return false;
}

export function newUuid(now: number = Date.now()): string {
  let ms = Math.max(now, lastMs);
  let rand: Uint8Array = lastRand;
  if (ms === lastMs) {
    rand = lastRand.slice();
    if (!increment(rand)) {
      ms += 1;
      rand = crypto.getRandomValues(new Uint8Array(10));
    }
  } else {
    rand = crypto.getRandomValues(new Uint8Array(10));
  }
  lastMs = ms;
  lastRand = rand;
  const b = new Uint8Array(16);
  for (let i = 0; i < 6; i++) b[i] = Math.floor(ms / 2 ** (8 * (5 - i))) & 0xff;
  b.set(rand, 6);
  b[6] = 0x70 | (b[6] & 0x0f);
  b[8] = 0x80 | (b[8] & 0x3f);
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
