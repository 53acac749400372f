// What the monitor can stream: a generated test tone and the WAV files of the data folder's audio
// folder. A source plays on a timeline that starts when it is opened: render() gives the frames
// from a clock time on, at whatever rate a stream runs, so every rate and sample size of the same
// source, and every listener of it, hears the same moment, and changing the rate does not restart
// it. Files loop.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseWav, WavError } = require('./wav');

const toneLevel = 10 ** (-12 / 20);
const maxFileBytes = 256 * 1024 * 1024;
// The bytes of WAV files held at once, playing or kept for the next pick.
const maxLoadedBytes = 512 * 1024 * 1024;

const fraction = (x) => x - Math.floor(x);

// 440 Hz on the left, 660 Hz on the right.
class ToneSource {
  constructor(origin = null) {
    this.id = 'tone';
    this.origin = origin;
  }

  // Fills `out` with `frames` interleaved stereo frames at `rate`, the first at clock time `at` (ms).
  render(out, frames, rate, at) {
    const seconds = (at - this.origin) / 1000;
    const left = fraction(440 * seconds);
    const right = fraction(660 * seconds);
    for (let i = 0; i < frames; i++) {
      out[2 * i] = toneLevel * Math.sin(2 * Math.PI * (left + (440 * i) / rate));
      out[2 * i + 1] = toneLevel * Math.sin(2 * Math.PI * (right + (660 * i) / rate));
    }
  }

  close() {}
}

// Plays a file in a loop, resampled by linear interpolation when its rate differs.
class FileSource {
  constructor(id, file, origin = null) {
    this.id = id;
    this.file = file;
    this.origin = origin;
  }

  render(out, frames, rate, at) {
    const { wav } = this.file;
    const length = wav.frames;
    const step = wav.rate / rate;
    let position = (((at - this.origin) / 1000) * wav.rate) % length;
    for (let i = 0; i < frames; i++) {
      const index = Math.floor(position);
      const frac = position - index;
      const next = (index + 1) % length;
      const left = wav.sample(0, index);
      const right = wav.sample(1, index);
      out[2 * i] = left + (wav.sample(0, next) - left) * frac;
      out[2 * i + 1] = right + (wav.sample(1, next) - right) * frac;
      position += step;
      if (position >= length) position -= length;
    }
  }

  close() {
    this.file.users--;
  }
}

class SourceError extends Error {}

function isPlainWavName(name) {
  return (
    name.length > 0 &&
    !/[/\\\0]/.test(name) &&
    name !== '.' &&
    name !== '..' &&
    name.toLowerCase().endsWith('.wav')
  );
}

class SourceLibrary {
  constructor(audioFolder, { maxBytes = maxLoadedBytes } = {}) {
    this.folder = audioFolder;
    this.maxBytes = maxBytes;
    // Real path -> { mtimeMs, size, loading (a promise of the parsed file), wav, users, used }.
    this.files = new Map();
    this.uses = 0;
  }

  async list() {
    let names = [];
    try {
      const entries = await fs.promises.readdir(this.folder, { withFileTypes: true });
      names = entries.filter((e) => (e.isFile() || e.isSymbolicLink()) && isPlainWavName(e.name)).map((e) => e.name);
    } catch {
      // No audio folder: only the tone can be picked.
    }
    names.sort((a, b) => a.localeCompare(b));
    return [{ id: 'tone', name: 'Test tone' }, ...names.map((n) => ({ id: `file:${n}`, name: n }))];
  }

  tone(origin) {
    return new ToneSource(origin);
  }

  // A new source for an id from list(), whose timeline starts at clock time `origin` (or where it
  // is first played); a SourceError says in plain words why it cannot be had. close() it when it
  // is no longer played.
  async open(id, origin) {
    if (id === 'tone') return this.tone(origin);
    if (typeof id !== 'string' || !id.startsWith('file:')) {
      throw new SourceError(`"${id}" is not a source: pick "tone" or "file:" followed by a WAV file name.`);
    }
    const name = id.slice('file:'.length);
    if (!isPlainWavName(name)) throw new SourceError(`"${name}" is not the name of a WAV file in the audio folder.`);
    const file = await this.load(name);
    file.users++;
    file.used = ++this.uses;
    return new FileSource(id, file, origin);
  }

  // The parsed file, read once for each version of it (path, modification time and size).
  async load(name) {
    const { file, stat } = await this.locate(name);
    let entry = this.files.get(file);
    if (!entry || entry.mtimeMs !== stat.mtimeMs || entry.size !== stat.size) {
      if (entry && entry.users === 0) this.files.delete(file);
      this.makeRoom(stat.size, name);
      entry = { mtimeMs: stat.mtimeMs, size: stat.size, users: 0, used: 0, wav: null };
      entry.loading = this.read(file, name).then((wav) => (entry.wav = wav));
      this.files.set(file, entry);
      entry.loading.catch(() => {
        if (this.files.get(file) === entry) this.files.delete(file);
      });
    }
    await entry.loading;
    return entry;
  }

  // Drops files nobody plays, least recently picked first, until `bytes` more fit.
  makeRoom(bytes, name) {
    const held = () => [...this.files.values()].reduce((sum, e) => sum + e.size, 0);
    const idle = [...this.files.entries()].filter(([, e]) => e.users === 0 && e.wav).sort((a, b) => a[1].used - b[1].used);
    while (held() + bytes > this.maxBytes && idle.length) this.files.delete(idle.shift()[0]);
    if (held() + bytes > this.maxBytes) {
      throw new SourceError(`"${name}" can't be played now: other files already fill the ${this.maxBytes / 1024 / 1024} MiB kept for audio. Stop one of them first.`);
    }
  }

  async locate(name) {
    try {
      const folder = await fs.promises.realpath(this.folder);
      const file = await fs.promises.realpath(path.join(folder, name));
      if (path.dirname(file) !== folder) throw Object.assign(new Error('outside'), { code: 'ENOENT' });
      const stat = await fs.promises.stat(file);
      if (!stat.isFile()) throw Object.assign(new Error('not a file'), { code: 'ENOENT' });
      if (stat.size > maxFileBytes) {
        throw new SourceError(`"${name}" is larger than ${maxFileBytes / 1024 / 1024} MiB and can't be played.`);
      }
      return { file, stat };
    } catch (err) {
      throw this.reason(err, name);
    }
  }

  // Reads the file off the event loop (Node's file threads); parsing reads its chunk headers only.
  async read(file, name) {
    let buf;
    try {
      buf = await fs.promises.readFile(file);
    } catch (err) {
      throw this.reason(err, name);
    }
    try {
      return parseWav(buf);
    } catch (err) {
      if (err instanceof WavError) throw new SourceError(`"${name}" can't be played: ${err.message}.`);
      throw err;
    }
  }

  reason(err, name) {
    if (err instanceof SourceError) return err;
    if (err.code === 'ENOENT') return new SourceError(`There is no audio file called "${name}".`);
    return new SourceError(`"${name}" can't be read (${err.code || err.message}).`);
  }
}

module.exports = { SourceLibrary, SourceError, ToneSource, FileSource, toneLevel, maxLoadedBytes };
