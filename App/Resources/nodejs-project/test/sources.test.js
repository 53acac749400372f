'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { SourceLibrary, SourceError } = require('../lib/sources');
const { makeWav, tempFolder } = require('./helpers');

// Three 1,044-byte files (500 mono 16-bit frames each, sample i = i + offset).
function folderOfFiles(t) {
  const folder = tempFolder(t);
  for (const [name, offset] of [['a.wav', 0], ['b.wav', 1000], ['c.wav', 2000]]) {
    fs.writeFileSync(path.join(folder, name), makeWav({ samples: Array.from({ length: 500 }, (_, i) => i + offset) }));
  }
  return folder;
}

const firstSample = (source) => Math.round(source.file.wav.sample(0, 0) * 32768);

test('a file picked again is read once, until it changes on disk', async (t) => {
  const folder = folderOfFiles(t);
  const library = new SourceLibrary(folder);
  const first = await library.open('file:a.wav', 0);
  const again = await Promise.all([library.open('file:a.wav', 0), library.open('file:a.wav', 5)]);
  assert.ok(again.every((source) => source.file === first.file));
  assert.equal(first.file.users, 3);
  assert.equal(library.files.size, 1);

  fs.writeFileSync(path.join(folder, 'a.wav'), makeWav({ samples: [77, 78] }));
  fs.utimesSync(path.join(folder, 'a.wav'), new Date(), new Date(Date.now() + 5000));
  const changed = await library.open('file:a.wav', 0);
  assert.notEqual(changed.file, first.file);
  assert.equal(firstSample(changed), 77);
  assert.equal(firstSample(first), 0, 'what already plays keeps its version');
});

test('files held stay within the bound: idle ones go first, and a pick that cannot fit is refused', async (t) => {
  const library = new SourceLibrary(folderOfFiles(t), { maxBytes: 2500 });
  const a = await library.open('file:a.wav', 0);
  const b = await library.open('file:b.wav', 0);
  a.close();
  const c = await library.open('file:c.wav', 0);
  assert.deepEqual([...library.files.keys()].map((f) => path.basename(f)).sort(), ['b.wav', 'c.wav']);
  await assert.rejects(library.open('file:a.wav', 0), (err) => err instanceof SourceError && /Stop one of them first/.test(err.message));
  c.close();
  assert.equal(firstSample(await library.open('file:a.wav', 0)), 0);
  assert.equal(firstSample(b), 1000);
});
