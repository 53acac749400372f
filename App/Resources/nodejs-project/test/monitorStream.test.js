'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { MonitorStream, maxLateMs } = require('../lib/monitorStream');
const { SourceLibrary, toneLevel } = require('../lib/sources');
const { VirtualClock, makeWav, tempFolder } = require('./helpers');

const rampFrames = 24000;

// An audio folder with a mono ramp (sample i is i) at 48 kHz, a stereo ramp (left 2i, right -2i)
// at 24 kHz, and a file that only claims to be WAV.
function audioFolder(t) {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'ramp.wav'), makeWav({ rate: 48000, samples: Array.from({ length: rampFrames }, (_, i) => i) }));
  const stereo = Array.from({ length: 200 }, (_, i) => [2 * i, -2 * i]).flat();
  fs.writeFileSync(path.join(folder, 'half.wav'), makeWav({ rate: 24000, channels: 2, samples: stereo }));
  fs.writeFileSync(path.join(folder, 'fake.wav'), 'not audio at all');
  return folder;
}

function streamFixture(t) {
  const clock = new VirtualClock();
  const socket = { sent: [], bufferedAmount: 0, send(data) { this.sent.push(data); } };
  const stream = new MonitorStream({ socket, library: new SourceLibrary(audioFolder(t)), clock, log: () => {} });
  t.after(() => stream.stop());
  const headers = () => socket.sent.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
  const chunks = () => socket.sent.filter((m) => typeof m !== 'string');
  const clear = () => socket.sent.splice(0);
  return { clock, socket, stream, headers, chunks, clear };
}

function samplesOf(buf, bits) {
  const width = bits / 8;
  return Array.from({ length: buf.length / width }, (_, i) => buf.readIntLE(i * width, width));
}

test('a new stream sends the tone header, then its first 10 ms chunk at once', (t) => {
  const { stream, socket, headers, chunks } = streamFixture(t);
  stream.start();
  assert.equal(socket.sent[0], '{"rate":48000,"bits":16,"src":"tone"}');
  assert.deepEqual(headers(), [{ rate: 48000, bits: 16, src: 'tone' }]);
  assert.equal(chunks().length, 1);
  assert.equal(chunks()[0].length, 480 * 2 * 2);
});

test('the tone is 440 Hz left and 660 Hz right at -12 dBFS', (t) => {
  const { stream, clock, chunks } = streamFixture(t);
  stream.start();
  clock.advance(990);
  const samples = chunks().flatMap((c) => samplesOf(c, 16));
  assert.equal(samples.length, 48000 * 2);
  for (const [channel, hz] of [[0, 440], [1, 660]]) {
    const values = samples.filter((_, i) => i % 2 === channel);
    values.slice(0, 50).forEach((v, i) => assert.equal(v, Math.round(toneLevel * Math.sin((2 * Math.PI * hz * i) / 48000) * 32768)));
    const rising = values.filter((v, i) => i > 0 && values[i - 1] < 0 && v >= 0).length;
    assert.ok(Math.abs(rising - hz) <= 1, `${hz} Hz: ${rising} rising zero crossings`);
    assert.ok(Math.abs(Math.max(...values) / 32768 - toneLevel) < 0.001);
  }
});

test('chunks hold rate/100 whole frames of 4 or 6 bytes', async (t) => {
  const cases = [[48000, 16, 1920], [48000, 24, 2880], [44100, 16, 1764], [44100, 24, 2646], [96000, 24, 5760], [22050, 16, 884]];
  for (const [rate, bits, bytes] of cases) {
    const { stream, clock, chunks, headers, clear } = streamFixture(t);
    stream.start();
    clear();
    await stream.choose(JSON.stringify({ rate, bits }));
    assert.deepEqual(headers(), [{ rate, bits, src: 'tone' }]);
    clock.advance(50);
    assert.ok(chunks().length >= 5);
    for (const c of chunks()) assert.equal(c.length, bytes, `${rate} Hz, ${bits} bits`);
    stream.stop();
  }
});

test('pacing follows the clock: one chunk per 10 ms, with no drift when timers fire late', (t) => {
  const exact = streamFixture(t);
  exact.stream.start();
  exact.clock.advance(1000);
  assert.equal(exact.chunks().length, 101);

  const late = streamFixture(t);
  late.stream.start();
  for (let i = 0; i < 60000 / 7; i++) late.clock.advance(7, 4);
  const frames = late.chunks().length * 480;
  const due = (late.clock.now() * 48000) / 1000;
  assert.ok(Math.abs(frames - due) <= 2 * 480, `${frames} frames sent, ${due} due`);
});

test('a backed-up socket gets no chunks, and the stream resumes at the present, not where it stopped', async (t) => {
  const { stream, clock, socket, chunks, clear } = streamFixture(t);
  stream.start();
  await stream.choose('{"src":"file:ramp.wav"}');
  assert.equal(samplesOf(chunks()[0], 16)[0], 0);
  socket.bufferedAmount = 10 * 1024 * 1024;
  clear();
  clock.advance(100);
  assert.equal(chunks().length, 0);
  socket.bufferedAmount = 0;
  clock.advance(10);
  assert.equal(chunks().length, 1);
  assert.equal(samplesOf(chunks()[0], 16)[0], 110 * 48);
});

test('after a stall the stream sends at most a short burst and skips the rest', async (t) => {
  const { stream, clock, chunks, clear } = streamFixture(t);
  stream.start();
  await stream.choose('{"src":"file:ramp.wav"}');
  clear();
  clock.time += 5130;
  clock.advance(0);
  const burst = chunks();
  assert.ok(burst.length <= maxLateMs / 10 + 1, `${burst.length} chunks in one burst`);
  const lastStart = samplesOf(burst[burst.length - 1], 16)[0];
  assert.equal(lastStart, (5130 * 48) % rampFrames);
});

test('a file source plays its samples, resampled to the stream rate, and loops', async (t) => {
  const { stream, clock, chunks, headers, clear } = streamFixture(t);
  stream.start();
  clear();
  await stream.choose('{"src":"file:half.wav","rate":48000,"bits":16}');
  assert.deepEqual(headers(), [{ rate: 48000, bits: 16, src: 'file:half.wav' }]);
  const first = samplesOf(chunks()[0], 16);
  assert.deepEqual(first.slice(0, 8), [0, 0, 1, -1, 2, -2, 3, -3]);
  clear();
  clock.advance(10);
  // 200 frames at 24 kHz are 400 frames here: the second chunk starts 80 frames into the second pass.
  assert.deepEqual(samplesOf(chunks()[0], 16).slice(0, 2), [80, -80]);

  clear();
  await stream.choose('{"src":"file:ramp.wav","bits":24}');
  const exact = samplesOf(chunks()[0], 24);
  assert.deepEqual(exact.slice(0, 6), [0, 0, 256, 256, 512, 512]);
});

test('a choice that cannot be served is answered with an error header and the stream goes on', async (t) => {
  const { stream, clock, chunks, headers, clear } = streamFixture(t);
  stream.start();
  await stream.choose('{"src":"file:ramp.wav","rate":44100,"bits":24}');
  const cases = [
    ['not JSON', 'louder please', /not JSON/],
    ['a list', '[1, 2]', /not a JSON object/],
    ['rate as text', '{"rate":"48000"}', /rate "48000" can't be streamed/],
    ['rate too low', '{"rate":1000}', /rate 1000 can't be streamed/],
    ['rate not whole', '{"rate":44100.5}', /rate 44100.5/],
    ['bits 32', '{"bits":32}', /sample size 32 can't be streamed: pick 16 or 24 bits/],
    ['source as number', '{"src":5}', /source must be text/],
    ['unknown source', '{"src":"noise"}', /"noise" is not a source/],
    ['missing file', '{"src":"file:nope.wav"}', /no audio file called "nope.wav"/],
    ['path out of the folder', '{"src":"file:../ramp.wav"}', /not the name of a WAV file/],
    ['not a WAV name', '{"src":"file:ramp.txt"}', /not the name of a WAV file/],
    ['not a WAV file', '{"src":"file:fake.wav"}', /"fake.wav" can't be played: it is not a WAV file/],
  ];
  for (const [label, text, reason] of cases) {
    clear();
    await stream.choose(text);
    const [header, ...more] = headers();
    assert.equal(more.length, 0, label);
    assert.deepEqual({ ...header, error: undefined }, { rate: 44100, bits: 24, src: 'file:ramp.wav', error: undefined }, label);
    assert.match(header.error, reason, label);
    clock.advance(10);
    assert.ok(chunks().length >= 1, label);
    assert.ok(chunks().every((c) => c.length === 441 * 6), label);
  }
});

test('a choice names only what changes, and the later of two choices wins', async (t) => {
  const { stream, headers, clear } = streamFixture(t);
  stream.start();
  await stream.choose('{"src":"file:ramp.wav","rate":44100}');
  clear();
  await stream.choose('{"bits":24}');
  assert.deepEqual(headers(), [{ rate: 44100, bits: 24, src: 'file:ramp.wav' }]);
  clear();
  await Promise.all([stream.choose('{"src":"file:half.wav"}'), stream.choose('{"src":"tone"}')]);
  assert.deepEqual(headers(), [{ rate: 44100, bits: 24, src: 'tone' }]);
});

test('a stopped stream sends nothing more, not even for a choice still on its way', async (t) => {
  const { stream, clock, socket, clear } = streamFixture(t);
  stream.start();
  clear();
  const pending = stream.choose('{"src":"file:ramp.wav"}');
  stream.stop();
  await pending;
  clock.advance(1000);
  assert.deepEqual(socket.sent, []);
  assert.equal(clock.timers.length, 0);
});
