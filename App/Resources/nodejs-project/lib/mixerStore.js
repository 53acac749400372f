// The mixer state the page shows: channel strips with a name, a fader (0 to 1) and a mute,
// kept as JSON in the data folder. It is not linked to a desk: the values live on this server only.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const limits = { bodyBytes: 64 * 1024, strips: 64, nameLength: 32 };
const stripKeys = ['name', 'fader', 'mute'];

function defaultState() {
  return {
    strips: Array.from({ length: 8 }, (_, i) => ({ name: `Ch ${i + 1}`, fader: 0.75, mute: false })),
  };
}

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A clean copy of a mixer state, or a plain-language reason why the value is not one.
function validateMixer(value) {
  if (!isPlainObject(value)) return { error: 'The mixer state must be a JSON object with "strips".' };
  const extra = Object.keys(value).filter((k) => k !== 'strips');
  if (extra.length) return { error: `The mixer state has an unknown key "${extra[0]}".` };
  const { strips } = value;
  if (!Array.isArray(strips)) return { error: '"strips" must be a list of channel strips.' };
  if (strips.length < 1 || strips.length > limits.strips) {
    return { error: `"strips" must hold from 1 to ${limits.strips} channel strips.` };
  }
  const clean = [];
  for (const [i, strip] of strips.entries()) {
    const where = `Strip ${i + 1}`;
    if (!isPlainObject(strip)) return { error: `${where} must be an object with name, fader and mute.` };
    const unknown = Object.keys(strip).filter((k) => !stripKeys.includes(k));
    if (unknown.length) return { error: `${where} has an unknown key "${unknown[0]}".` };
    const { name, fader, mute } = strip;
    if (typeof name !== 'string' || name.trim().length === 0 || name.length > limits.nameLength) {
      return { error: `${where}: the name must be text of 1 to ${limits.nameLength} characters.` };
    }
    if (typeof fader !== 'number' || !Number.isFinite(fader) || fader < 0 || fader > 1) {
      return { error: `${where}: the fader must be a number from 0 to 1.` };
    }
    if (typeof mute !== 'boolean') return { error: `${where}: mute must be true or false.` };
    clean.push({ name, fader, mute });
  }
  return { state: { strips: clean } };
}

// The temporary files of writeAtomically(): .NAME.PID.SERIAL.tmp beside the file.
function temporaryPattern(file) {
  const name = path.basename(file).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`^\\.${name}\\.\\d+\\.\\d+\\.tmp$`);
}

async function removeStaleTemporaries(file, log) {
  const pattern = temporaryPattern(file);
  let names;
  try {
    names = await fs.promises.readdir(path.dirname(file));
  } catch {
    return;
  }
  for (const name of names.filter((n) => pattern.test(n))) {
    await fs.promises.rm(path.join(path.dirname(file), name), { force: true }).catch((err) => log(`cannot remove ${name}: ${err.message}`));
  }
}

class MixerStore {
  constructor(file, state) {
    this.file = file;
    this.state = state;
    this.writes = Promise.resolve();
    this.serial = 0;
  }

  // An unreadable file is left as it is (for someone to look at) until the next save replaces it.
  // Temporary files that a run which ended mid-save left behind are removed.
  static async open(file, log) {
    await removeStaleTemporaries(file, log);
    let text;
    try {
      text = await fs.promises.readFile(file, 'utf8');
    } catch (err) {
      if (err.code !== 'ENOENT') log(`cannot read ${file} (${err.code}); starting from the default strips`);
      return new MixerStore(file, defaultState());
    }
    let checked;
    try {
      checked = validateMixer(JSON.parse(text));
    } catch (err) {
      checked = { error: `it is not JSON: ${err.message}` };
    }
    if (checked.error) {
      log(`${file} is unusable (${checked.error}); starting from the default strips`);
      return new MixerStore(file, defaultState());
    }
    return new MixerStore(file, checked.state);
  }

  // Saves run one after another, so the file always ends with the state saved last.
  save(state) {
    const run = this.writes.then(() => this.writeAtomically(state));
    this.writes = run.catch(() => {});
    return run;
  }

  async writeAtomically(state) {
    const temp = path.join(path.dirname(this.file), `.${path.basename(this.file)}.${process.pid}.${++this.serial}.tmp`);
    try {
      const handle = await fs.promises.open(temp, 'w', 0o644);
      try {
        await handle.writeFile(JSON.stringify(state, null, 2) + '\n', 'utf8');
        await handle.sync();
      } finally {
        await handle.close();
      }
      await fs.promises.rename(temp, this.file);
    } catch (err) {
      await fs.promises.rm(temp, { force: true });
      throw err;
    }
    this.state = state;
  }
}

module.exports = { MixerStore, validateMixer, defaultState, limits };
