'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Broadcasts, maxLateMs } = require('../lib/broadcasts');
const { MonitorStream } = require('../lib/monitorStream');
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

// A listener's socket that records what it is sent; `broadcasts` may be shared with another fixture.
function streamFixture(t, broadcasts) {
  const clock = broadcasts ? broadcasts.clock : new VirtualClock();
  broadcasts = broadcasts || new Broadcasts({ library: new SourceLibrary(audioFolder(t)), clock });
  const socket = { sent: [], bufferedAmount: 0, send(data) { this.sent.push(data); } };
  const stream = new MonitorStream({ socket, broadcasts, log: () => {} });
  t.after(() => stream.stop());
  const headers = () => socket.sent.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
  const chunks = () => socket.sent.filter((m) => typeof m !== 'string');
  const clear = () => socket.sent.splice(0);
  return { clock, socket, stream, headers, chunks, clear, broadcasts };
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
    // The new format goes on where the last chunk of the old one ended, 10 ms after the start.
    clock.advance(60);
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

test('a rate or sample size change of the source already playing goes on where it was', async (t) => {
  const { stream, clock, socket, clear } = streamFixture(t);
  const firstChunkAfterHeader = () => socket.sent[socket.sent.findIndex((m) => typeof m === 'string') + 1];
  stream.start();
  clock.advance(100);
  clear();
  await stream.choose('{"src":"tone","rate":44100,"bits":24}');
  clock.advance(10);
  // The last 48 kHz chunk ended at 110 ms: the tone goes on from there, not from phase 0.
  const [left, right] = samplesOf(firstChunkAfterHeader(), 24);
  assert.equal(left, Math.round(toneLevel * Math.sin(2 * Math.PI * 440 * 0.11) * 8388608));
  assert.equal(right, Math.round(toneLevel * Math.sin(2 * Math.PI * 660 * 0.11) * 8388608));

  await stream.choose('{"src":"file:ramp.wav","rate":48000,"bits":16}');
  clock.advance(200);
  clear();
  await stream.choose('{"src":"file:ramp.wav","bits":24}');
  clock.advance(10);
  // Picked at 110 ms, the file's last 16-bit chunk ended at 320 ms: 210 ms (10,080 frames) in.
  assert.equal(samplesOf(firstChunkAfterHeader(), 24)[0], 10080 * 256);
});

test('listeners of the same source, rate and bits share each chunk; others get their own', async (t) => {
  const a = streamFixture(t);
  const b = streamFixture(t, a.broadcasts);
  const c = streamFixture(t, a.broadcasts);
  for (const x of [a, b, c]) x.stream.start();
  await a.stream.choose('{"src":"file:ramp.wav"}');
  a.clock.advance(30);
  await b.stream.choose('{"src":"file:ramp.wav"}');
  await c.stream.choose('{"src":"file:ramp.wav","bits":24}');
  for (const x of [a, b, c]) x.clear();
  a.clock.advance(50);
  assert.equal(a.chunks().length, 5);
  a.chunks().forEach((chunk, i) => assert.equal(b.chunks()[i], chunk, 'the very same bytes'));
  // B joined at 30 ms and hears what A hears, not the file's start.
  assert.deepEqual(samplesOf(b.chunks()[0], 16).slice(0, 2), [40 * 48, 40 * 48]);
  assert.equal(samplesOf(c.chunks()[0], 24)[0], 40 * 48 * 256);
  assert.equal(a.broadcasts.broadcasts.size, 2);
  for (const x of [a, b, c]) x.stream.stop();
  assert.equal(a.broadcasts.broadcasts.size, 0);
  assert.equal(a.broadcasts.sources.size, 0);
  assert.equal(a.clock.timers.length, 0);
});
