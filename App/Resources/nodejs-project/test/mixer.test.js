'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { defaultState, limits } = require('../lib/mixerStore');
const { startServer, request, tempFolder } = require('./helpers');

const twoStrips = { strips: [{ name: 'Kick', fader: 0.5, mute: false }, { name: 'Vox', fader: 1, mute: true }] };

function put(port, body) {
  return request(port, { method: 'PUT', path: '/api/mixer', body: typeof body === 'string' ? body : JSON.stringify(body) });
}

test('a fresh data folder gives the default strips, and nothing is written until a change', async (t) => {
  const { port, data } = await startServer(t);
  const answer = await request(port, { path: '/api/mixer' });
  assert.equal(answer.status, 200);
  assert.deepEqual(answer.json(), defaultState());
  assert.ok(!fs.existsSync(path.join(data, 'mixer.json')));
});

test('a saved state is answered, kept in the data folder and read again by the next start', async (t) => {
  const first = await startServer(t);
  const saved = await put(first.port, twoStrips);
  assert.equal(saved.status, 200);
  assert.deepEqual(saved.json(), twoStrips);
  assert.deepEqual((await request(first.port, { path: '/api/mixer' })).json(), twoStrips);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(first.data, 'mixer.json'), 'utf8')), twoStrips);
  await first.engine.stop();

  const second = await startServer(t, { data: first.data });
  assert.deepEqual((await request(second.port, { path: '/api/mixer' })).json(), twoStrips);
});

test('bad mixer states are refused with 400 and a reason, and the kept state is untouched', async (t) => {
  const { port, data } = await startServer(t);
  await put(port, twoStrips);
  const strip = (changes) => ({ strips: [{ name: 'A', fader: 0.5, mute: false, ...changes }] });
  const cases = [
    ['not JSON', '{"strips": [', /not valid JSON/],
    ['a list', '[]', /JSON object/],
    ['null', 'null', /JSON object/],
    ['no strips', {}, /list of channel strips/],
    ['strips not a list', { strips: {} }, /list of channel strips/],
    ['no strips at all', { strips: [] }, /from 1 to 64/],
    ['too many strips', { strips: Array(limits.strips + 1).fill({ name: 'A', fader: 0, mute: false }) }, /from 1 to 64/],
    ['unknown top-level key', { ...twoStrips, extra: 1 }, /unknown key "extra"/],
    ['strip not an object', { strips: [3] }, /Strip 1 must be an object/],
    ['unknown strip key', strip({ colour: 'red' }), /Strip 1 has an unknown key "colour"/],
    ['fader above 1', strip({ fader: 1.01 }), /fader must be a number from 0 to 1/],
    ['fader below 0', strip({ fader: -0.1 }), /fader/],
    ['fader as text', strip({ fader: '0.5' }), /fader/],
    ['fader missing', { strips: [{ name: 'A', mute: false }] }, /fader/],
    ['mute as number', strip({ mute: 1 }), /mute must be true or false/],
    ['empty name', strip({ name: '' }), /name must be text/],
    ['blank name', strip({ name: '   ' }), /name must be text/],
    ['long name', strip({ name: 'x'.repeat(limits.nameLength + 1) }), /name must be text/],
    ['name as number', strip({ name: 7 }), /name must be text/],
  ];
  for (const [label, body, reason] of cases) {
    const answer = await put(port, body);
    assert.equal(answer.status, 400, label);
    assert.match(answer.json().error, reason, label);
  }
  assert.deepEqual((await request(port, { path: '/api/mixer' })).json(), twoStrips);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(data, 'mixer.json'), 'utf8')), twoStrips);
});

test('a body over the size limit is refused with 413', async (t) => {
  const { port } = await startServer(t);
  const answer = await put(port, JSON.stringify({ strips: [{ name: 'A', fader: 0, mute: false, pad: 'x'.repeat(limits.bodyBytes) }] }));
  assert.equal(answer.status, 413);
  assert.match(answer.json().error, /larger than 64 KiB/);
});

test('saves in quick succession end with the last one and leave no temporary files', async (t) => {
  const { port, data } = await startServer(t);
  const states = Array.from({ length: 20 }, (_, i) => ({ strips: [{ name: `S${i}`, fader: i / 20, mute: i % 2 === 0 }] }));
  const answers = await Promise.all(states.map((s) => put(port, s)));
  assert.ok(answers.every((a) => a.status === 200));
  const kept = JSON.parse(fs.readFileSync(path.join(data, 'mixer.json'), 'utf8'));
  assert.deepEqual((await request(port, { path: '/api/mixer' })).json(), kept);
  assert.ok(states.some((s) => JSON.stringify(s) === JSON.stringify(kept)));
  assert.deepEqual(fs.readdirSync(data).sort(), ['audio', 'mixer.json']);
});

test('an unusable mixer file is reported, replaced by defaults in memory and left on disk', async (t) => {
  const cases = [
    ['not JSON', '{"strips": ['],
    ['wrong shape', JSON.stringify({ strips: [{ name: 'A', fader: 7, mute: false }] })],
  ];
  for (const [label, contents] of cases) {
    const data = tempFolder(t);
    fs.writeFileSync(path.join(data, 'mixer.json'), contents);
    const { port, lines, engine } = await startServer(t, { data });
    assert.deepEqual((await request(port, { path: '/api/mixer' })).json(), defaultState(), label);
    assert.ok(lines.some((l) => l.includes('mixer.json is unusable')), label);
    assert.equal(fs.readFileSync(path.join(data, 'mixer.json'), 'utf8'), contents, label);
    await engine.stop();
  }
});

test('a save that cannot be written answers 500 and keeps the previous state', async (t) => {
  const { port, data } = await startServer(t);
  await put(port, twoStrips);
  fs.rmSync(path.join(data, 'mixer.json'));
  fs.mkdirSync(path.join(data, 'mixer.json'));
  const answer = await put(port, { strips: [{ name: 'New', fader: 0, mute: false }] });
  assert.equal(answer.status, 500);
  assert.match(answer.json().error, /could not be saved/);
  assert.deepEqual((await request(port, { path: '/api/mixer' })).json(), twoStrips);
  assert.deepEqual(fs.readdirSync(data).sort(), ['audio', 'mixer.json']);
});

test('temporary files left by a run that ended mid-save are removed at start; other files stay', async (t) => {
  const data = path.join(tempFolder(t), 'data');
  fs.mkdirSync(data);
  const stale = ['.mixer.json.4242.1.tmp', '.mixer.json.17.230.tmp'];
  const kept = ['mixer.json.bak', '.mixer.json.tmp', '.other.json.4242.1.tmp', 'notes.txt'];
  for (const name of [...stale, ...kept]) fs.writeFileSync(path.join(data, name), '{');
  fs.writeFileSync(path.join(data, 'mixer.json'), JSON.stringify(twoStrips));
  const { port } = await startServer(t, { data });
  assert.deepEqual((await request(port, { path: '/api/mixer' })).json(), twoStrips);
  assert.deepEqual(fs.readdirSync(data).sort(), [...kept, 'audio', 'mixer.json'].sort());
});
