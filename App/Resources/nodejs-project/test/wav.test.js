'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { parseWav, WavError } = require('../lib/wav');
const { makeWav, chunk } = require('./helpers');

const channel = (wav, c) => Array.from({ length: wav.frames }, (_, i) => wav.sample(c, i));

test('16-bit stereo samples come out per channel, scaled to [-1, 1)', () => {
  const wav = parseWav(makeWav({ rate: 44100, channels: 2, bits: 16, samples: [0, -32768, 16384, 32767] }));
  assert.equal(wav.rate, 44100);
  assert.equal(wav.frames, 2);
  assert.deepEqual(channel(wav, 0), [0, 0.5]);
  assert.deepEqual(channel(wav, 1), [-1, 32767 / 32768]);
});

test('24-bit mono samples keep their full resolution and serve both channels', () => {
  const wav = parseWav(makeWav({ rate: 96000, channels: 1, bits: 24, samples: [1, -8388608, 8388607] }));
  assert.equal(wav.channels, 1);
  assert.deepEqual(channel(wav, 0), [1 / 8388608, -1, 8388607 / 8388608]);
  assert.deepEqual(channel(wav, 1), channel(wav, 0));
});

test('chunks are walked properly: unknown and odd-sized chunks before the format, extensible PCM', () => {
  const before = [chunk('LIST', Buffer.from('INFOabc')), chunk('junk', Buffer.alloc(4))];
  const wav = parseWav(makeWav({ samples: [100, 200], before }));
  assert.deepEqual(channel(wav, 0).map((v) => v * 32768), [100, 200]);
  const extensible = parseWav(makeWav({ channels: 2, bits: 24, samples: [5, 6], extensible: true }));
  assert.deepEqual([extensible.sample(0, 0) * 8388608, extensible.sample(1, 0) * 8388608], [5, 6]);
});

test('a data chunk that claims more than the file holds keeps the whole frames that are there', () => {
  const wav = parseWav(makeWav({ samples: [1, 2, 3], dataSize: 0xffffffff }));
  assert.equal(wav.frames, 3);
});

test('files that cannot be played are refused with the reason', () => {
  const noFmt = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WAVE'), chunk('data', Buffer.alloc(4))]);
  const noData = makeWav({ samples: [] }).subarray(0, 12 + 8 + 16);
  const cases = [
    ['empty', Buffer.alloc(0), /not a WAV file/],
    ['text', Buffer.from('hello, this is not audio'), /not a WAV file/],
    ['RIFF but not WAVE', Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('AVI ')]), /not a WAV file/],
    ['no format chunk', noFmt, /no format chunk/],
    ['no data chunk', noData, /no data chunk/],
    ['no frames', makeWav({ samples: [] }), /holds no audio/],
    ['float samples', makeWav({ formatTag: 3, bits: 16 }), /not integer PCM/],
    ['extensible float', makeWav({ formatTag: 3, extensible: true }), /not integer PCM/],
    ['8-bit', makeWav({ bits: 8, samples: [1] }), /8-bit samples/],
    ['32-bit', makeWav({ bits: 32, samples: [1] }), /32-bit samples/],
    ['six channels', makeWav({ channels: 6, samples: [1, 2, 3, 4, 5, 6] }), /6 channels/],
    ['rate 0', makeWav({ rate: 0 }), /sample rate is 0/],
  ];
  for (const [label, buf, reason] of cases) {
    assert.throws(() => parseWav(buf), (err) => err instanceof WavError && reason.test(err.message), label);
  }
});
