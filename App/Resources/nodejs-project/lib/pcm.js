// Turns interleaved float samples into the stream's little-endian signed 16-bit or packed 24-bit PCM.
'use strict';

function encodePcm(samples, bits) {
  const width = bits === 24 ? 3 : 2;
  const scale = bits === 24 ? 8388608 : 32768;
  const out = Buffer.allocUnsafe(samples.length * width);
  for (let i = 0, at = 0; i < samples.length; i++, at += width) {
    const v = Math.max(-scale, Math.min(scale - 1, Math.round(samples[i] * scale)));
    out[at] = v & 0xff;
    out[at + 1] = (v >> 8) & 0xff;
    if (width === 3) out[at + 2] = (v >> 16) & 0xff;
  }
  return out;
}

module.exports = { encodePcm };
