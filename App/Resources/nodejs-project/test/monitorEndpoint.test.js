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

test('a text message over 4 KB is answered with an error header, and the stream goes on', async (t) => {
  const { port } = await startServer(t);
  const listener = listen(port);
  t.after(() => listener.ws.terminate());
  await listener.next(1);
  let closed = null;
  listener.ws.on('close', (code) => (closed = code));
  for (const size of [4097, 512 * 1024]) {
    listener.messages.length = 0;
    listener.ws.send(JSON.stringify({ src: 'tone', pad: 'x'.repeat(size) }));
    await listener.headerAndChunk();
    assert.equal(listener.header().src, 'tone');
    assert.match(listener.header().error, /a choice fits in 4096 bytes/);
  }
  await listener.next(2);
  assert.equal(closed, null);
});

test('past the listener cap a new listener is told why in a header and closed with 1013', async (t) => {
  const { port, engine } = await startServer(t, { listenerCap: 2 });
  const first = listen(port);
  const second = listen(port);
  t.after(() => [first, second].forEach((l) => l.ws.terminate()));
  await Promise.all([first.next(1), second.next(1)]);
  const third = listen(port);
  const code = await new Promise((resolve) => third.ws.on('close', resolve));
  assert.equal(code, 1013);
  assert.deepEqual(third.messages, [
    { rate: 48000, bits: 16, error: 'This server already streams to 2 listeners, as many as it can serve. Close the monitor on another device and try again.' },
  ]);
  assert.equal(engine.monitor.stats().listeners, 2);
  // A place that frees up can be taken.
  second.ws.close();
  await new Promise((resolve) => second.ws.on('close', resolve));
  await new Promise((resolve) => setTimeout(resolve, 50));
  const fourth = listen(port);
  t.after(() => fourth.ws.terminate());
  await fourth.next(2);
  assert.ok(!fourth.header().error);
});

test('a listener that stops reading is skipped once its socket holds a few chunks, then hears the present', async (t) => {
  const { port, engine } = await startServer(t);
  const listener = listen(port);
  t.after(() => listener.ws.terminate());
  await listener.next(3);
  listener.ws._socket.pause();
  const stats = () => engine.monitor.stats();
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const { sent, skipped } = stats();
  // 3 s are about 300 chunks: what filled the socket buffers was sent, the rest skipped.
  assert.ok(skipped > 100, `${skipped} skipped, ${sent} sent`);
  listener.messages.length = 0;
  listener.ws._socket.resume();
  await new Promise((resolve) => setTimeout(resolve, 500));
  const chunks = listener.messages.filter(Buffer.isBuffer);
  const received = chunks.length;
  // What was queued for it (the buffers' worth), then live chunks at 100 a second, not 3 s of backlog.
  assert.ok(received < sent + 60 && received > 30, `${received} chunks after resuming; ${sent} sent in all`);
  // The kernel's queue is read every 250 ms: by now it has been seen empty again.
  const settled = stats().skipped;
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(stats().skipped - settled < 3, 'no skipping once it reads again');
});
