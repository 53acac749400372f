// What the monitor can stream: a generated test tone and the WAV files of the data folder's audio
// folder. A source renders interleaved stereo floats at whatever rate the stream runs; files loop.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseWav, WavError } = require('./wav');

const toneLevel = 10 ** (-12 / 20);
const maxFileBytes = 256 * 1024 * 1024;

// 440 Hz on the left, 660 Hz on the right; phases are kept in cycles so a rate change does not click.
class ToneSource {
  constructor() {
    this.id = 'tone';
    this.phaseLeft = 0;
    this.phaseRight = 0;
  }

  render(out, frames, rate) {
    for (let i = 0; i < frames; i++) {
      out[2 * i] = toneLevel * Math.sin(2 * Math.PI * this.phaseLeft);
      out[2 * i + 1] = toneLevel * Math.sin(2 * Math.PI * this.phaseRight);
      this.advance(1, rate);
    }
  }

  advance(frames, rate) {
    this.phaseLeft = (this.phaseLeft + (440 * frames) / rate) % 1;
    this.phaseRight = (this.phaseRight + (660 * frames) / rate) % 1;
  }
}

// Plays a decoded file in a loop, resampled by linear interpolation when its rate differs.
class FileSource {
  constructor(id, wav) {
    this.id = id;
    this.wav = wav;
    this.position = 0;
  }

  render(out, frames, rate) {
    const { left, right, frames: length } = this.wav;
    const step = this.wav.rate / rate;
    for (let i = 0; i < frames; i++) {
      const at = Math.floor(this.position);
      const frac = this.position - at;
      const next = (at + 1) % length;
      out[2 * i] = left[at] + (left[next] - left[at]) * frac;
      out[2 * i + 1] = right[at] + (right[next] - right[at]) * frac;
      this.position = (this.position + step) % length;
    }
  }

  advance(frames, rate) {
    this.position = (this.position + (frames * this.wav.rate) / rate) % this.wav.frames;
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
  constructor(audioFolder) {
    this.folder = audioFolder;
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

  // A new source for an id from list(); a SourceError says in plain words why it cannot be had.
  async open(id) {
    if (id === 'tone') return new ToneSource();
    if (typeof id !== 'string' || !id.startsWith('file:')) {
      throw new SourceError(`"${id}" is not a source: pick "tone" or "file:" followed by a WAV file name.`);
    }
    const name = id.slice('file:'.length);
    if (!isPlainWavName(name)) throw new SourceError(`"${name}" is not the name of a WAV file in the audio folder.`);
    const buf = await this.read(name);
    try {
      return new FileSource(id, parseWav(buf));
    } catch (err) {
      if (err instanceof WavError) throw new SourceError(`"${name}" can't be played: ${err.message}.`);
      throw err;
    }
  }

  async read(name) {
    try {
      const folder = await fs.promises.realpath(this.folder);
      const file = await fs.promises.realpath(path.join(folder, name));
      if (path.dirname(file) !== folder) throw Object.assign(new Error('outside'), { code: 'ENOENT' });
      const stat = await fs.promises.stat(file);
      if (!stat.isFile()) throw Object.assign(new Error('not a file'), { code: 'ENOENT' });
      if (stat.size > maxFileBytes) {
        throw new SourceError(`"${name}" is larger than ${maxFileBytes / 1024 / 1024} MiB and can't be played.`);
      }
      return await fs.promises.readFile(file);
    } catch (err) {
      if (err instanceof SourceError) throw err;
      if (err.code === 'ENOENT') throw new SourceError(`There is no audio file called "${name}".`);
      throw new SourceError(`"${name}" can't be read (${err.code || err.message}).`);
    }
  }
}

module.exports = { SourceLibrary, SourceError, ToneSource, FileSource, toneLevel };
