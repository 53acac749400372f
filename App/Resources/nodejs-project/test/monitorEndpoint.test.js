'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const WebSocket = require('ws');
const { startServer, request, makeWav } = require('./helpers');

// Collects what the server sends; until(check) waits until the messages so far pass the check.
function listen(port, target = '/monitor') {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${target}`);
  const messages = [];
  let waiting = null;
  ws.on('message', (data, isBinary) => {
    messages.push(isBinary ? data : JSON.parse(data.toString('utf8')));
    if (waiting && waiting.check(messages)) waiting.resolve();
  });
  const until = (check) =>
    new Promise((resolve) => {
      if (check(messages)) resolve();
      else waiting = { check, resolve };
    });
  const next = (count) => {
    const wanted = messages.length + count;
    return until((m) => m.length >= wanted);
  };
  const header = (m) => m.find((x) => !Buffer.isBuffer(x));
  // The first header, once a chunk has come after it.
  const headerAndChunk = () =>
    until((m) => {
      const at = m.findIndex((x) => !Buffer.isBuffer(x));
      return at >= 0 && at < m.length - 1;
    });
  const opened = new Promise((resolve, reject) => ws.on('open', resolve).on('error', reject));
  return { ws, messages, next, header: () => header(messages), headerAndChunk, opened };
}

test('a listener gets the tone header and 16-bit stereo chunks, then what it picks', async (t) => {
  const { port, data } = await startServer(t);
  fs.writeFileSync(path.join(data, 'audio', 'take.wav'), makeWav({ rate: 44100, channels: 2, bits: 24, samples: [1, 2, 3, 4] }));
  const listener = listen(port);
  t.after(() => listener.ws.terminate());
  await listener.next(3);
  const [header, first, second] = listener.messages;
  assert.deepEqual(header, { rate: 48000, bits: 16, src: 'tone' });
  assert.ok(Buffer.isBuffer(first) && first.length === 1920);
  assert.equal(second.length, 1920);

  const sources = (await request(port, { path: '/api/sources' })).json();
  assert.deepEqual(sources, { sources: [{ id: 'tone', name: 'Test tone' }, { id: 'file:take.wav', name: 'take.wav' }] });

  listener.messages.length = 0;
  listener.ws.send(JSON.stringify({ src: 'file:take.wav', rate: 44100, bits: 24 }));
  await listener.headerAndChunk();
  const headerAt = listener.messages.indexOf(listener.header());
  assert.deepEqual(listener.messages[headerAt], { rate: 44100, bits: 24, src: 'file:take.wav' });
  const after = listener.messages[headerAt + 1];
  assert.equal(after.length, 441 * 6);
  assert.equal(after.readIntLE(0, 3), 1);
  assert.equal(after.readIntLE(3, 3), 2);
});

test('a request it cannot serve is answered with an error header and the chunks go on', async (t) => {
  const { port } = await startServer(t);
  const listener = listen(port);
  t.after(() => listener.ws.terminate());
  await listener.next(1);
  listener.messages.length = 0;
  listener.ws.send('{"src":"file:missing.wav"}');
  await listener.headerAndChunk();
  assert.deepEqual(listener.header(), { rate: 48000, bits: 16, src: 'tone', error: 'There is no audio file called "missing.wav".' });
  await listener.next(2);
  assert.ok(listener.messages.slice(-2).every((m) => Buffer.isBuffer(m) && m.length === 1920));
});

test('other WebSocket paths are refused', async (t) => {
  const { port } = await startServer(t);
  const listener = listen(port, '/elsewhere');
  await assert.rejects(listener.opened, /404/);
});

test('stopping the server ends the streams it serves', async (t) => {
  const { port, engine } = await startServer(t);
  const listener = listen(port);
  await listener.next(1);
  const closed = new Promise((resolve) => listener.ws.on('close', resolve));
  await engine.stop();
  await closed;
});
