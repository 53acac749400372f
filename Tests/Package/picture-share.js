// node picture-share.js FILE.png R,G,B...: prints, for each colour, the share of the picture's
// pixels that have exactly that colour (0 to 1), one per line. Reads 8-bit RGB and RGBA
// pictures without interlacing, as the screen-shot tool writes them.
'use strict';
const fs = require('fs');
const zlib = require('zlib');

const [file, ...colours] = process.argv.slice(2);
const png = fs.readFileSync(file);
let width = 0, height = 0, channels = 0;
const data = [];
for (let at = 8; at < png.length;) {
  const length = png.readUInt32BE(at);
  const type = png.toString('latin1', at + 4, at + 8);
  const body = png.subarray(at + 8, at + 8 + length);
  if (type === 'IHDR') {
    width = body.readUInt32BE(0);
    height = body.readUInt32BE(4);
    const [depth, colourType, , , interlace] = body.subarray(8, 13);
    channels = { 2: 3, 6: 4 }[colourType];
    if (depth !== 8 || !channels || interlace) throw new Error(`${file}: not an 8-bit RGB(A) picture`);
  } else if (type === 'IDAT') {
    data.push(body);
  }
  at += 12 + length;
}
const raw = zlib.inflateSync(Buffer.concat(data));
const stride = width * channels;
const pixels = Buffer.alloc(stride * height);
// Each row starts with its filter type (PNG's none, sub, up, average and Paeth).
for (let y = 0; y < height; ++y) {
  const filter = raw[y * (stride + 1)];
  const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
  for (let x = 0; x < stride; ++x) {
    const left = x >= channels ? pixels[y * stride + x - channels] : 0;
    const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
    const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
    let predicted = 0;
    if (filter === 1) predicted = left;
    else if (filter === 2) predicted = up;
    else if (filter === 3) predicted = (left + up) >> 1;
    else if (filter === 4) {
      const p = left + up - corner;
      const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
      predicted = a <= b && a <= c ? left : b <= c ? up : corner;
    }
    pixels[y * stride + x] = (row[x] + predicted) & 0xff;
  }
}
for (const colour of colours) {
  const [r, g, b] = colour.split(',').map(Number);
  let matching = 0;
  for (let i = 0; i < pixels.length; i += channels)
    if (pixels[i] === r && pixels[i + 1] === g && pixels[i + 2] === b) ++matching;
  console.log((matching / (width * height)).toFixed(5));
}
