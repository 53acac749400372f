// Reads RIFF/WAVE files with 16-bit or 24-bit integer PCM, mono or stereo, at any rate. Only the
// chunk headers are read up front: samples are read from the file's own bytes as they are played,
// so a file costs its size in memory and no decoding time. Compressed, floating-point and
// multichannel files are refused with a plain reason.
'use strict';

class WavError extends Error {}

// KSDATAFORMAT_SUBTYPE_PCM, the sub-format GUID of an integer-PCM WAVE_FORMAT_EXTENSIBLE file.
const pcmSubFormat = Buffer.from('0100000000001000800000aa00389b71', 'hex');
const formatPcm = 1;
const formatExtensible = 0xfffe;

function chunksOf(buf) {
  const chunks = new Map();
  let offset = 12;
  while (offset + 8 <= buf.length) {
    const id = buf.toString('latin1', offset, offset + 4);
    const size = buf.readUInt32LE(offset + 4);
    const body = offset + 8;
    // A data chunk cut short (an interrupted recording) keeps the frames that are there.
    if (!chunks.has(id)) chunks.set(id, buf.subarray(body, Math.min(body + size, buf.length)));
    offset = body + size + (size & 1);
  }
  return chunks;
}

function readFormat(fmt) {
  if (!fmt) throw new WavError('it has no format chunk');
  if (fmt.length < 16) throw new WavError('its format chunk is too short');
  const tag = fmt.readUInt16LE(0);
  const isPcm = tag === formatPcm || (tag === formatExtensible && fmt.length >= 40 && fmt.subarray(24, 40).equals(pcmSubFormat));
  if (!isPcm) throw new WavError('it is not integer PCM audio');
  const format = {
    channels: fmt.readUInt16LE(2),
    rate: fmt.readUInt32LE(4),
    blockAlign: fmt.readUInt16LE(12),
    bits: fmt.readUInt16LE(14),
  };
  if (format.channels !== 1 && format.channels !== 2) {
    throw new WavError(`it has ${format.channels} channels; only mono and stereo files can be played`);
  }
  if (format.bits !== 16 && format.bits !== 24) {
    throw new WavError(`it has ${format.bits}-bit samples; only 16-bit and 24-bit files can be played`);
  }
  if (format.rate < 1) throw new WavError('its sample rate is 0');
  if (format.blockAlign !== (format.channels * format.bits) / 8) throw new WavError('its frame size does not match its format');
  return format;
}

// The file's frames; sample(channel, frame) is a float in [-1, 1), and a mono file gives the same
// sample on both channels.
function parseWav(buf) {
  if (buf.length < 12 || buf.toString('latin1', 0, 4) !== 'RIFF' || buf.toString('latin1', 8, 12) !== 'WAVE') {
    throw new WavError('it is not a WAV file');
  }
  const chunks = chunksOf(buf);
  const format = readFormat(chunks.get('fmt '));
  const data = chunks.get('data');
  if (!data) throw new WavError('it has no data chunk');
  const frames = Math.floor(data.length / format.blockAlign);
  if (frames === 0) throw new WavError('it holds no audio');
  const { blockAlign, channels } = format;
  const second = channels === 2 ? format.bits / 8 : 0;
  const sample =
    format.bits === 24
      ? (channel, frame) => data.readIntLE(frame * blockAlign + channel * second, 3) / 8388608
      : (channel, frame) => data.readInt16LE(frame * blockAlign + channel * second) / 32768;
  return { rate: format.rate, bits: format.bits, channels, frames, bytes: buf.length, sample };
}

module.exports = { parseWav, WavError };
