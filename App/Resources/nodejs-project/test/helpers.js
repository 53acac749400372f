// Shared test fixtures: temporary folders, a server on an ephemeral loopback port, raw HTTP
// requests (paths sent exactly as written), a virtual clock and generated WAV files.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { start } = require('../main');

function tempFolder(t, prefix = 'qm-engine-') {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// A web folder with one file of each served kind, a subfolder with its own index, and a
// secret file beside it that must never be reachable.
function webFixture(t) {
  const root = tempFolder(t);
  const web = path.join(root, 'web');
  fs.mkdirSync(path.join(web, 'sub'), { recursive: true });
  const files = {
    'index.html': '<!doctype html><title>root</title>',
    'sub/index.html': '<!doctype html><title>sub</title>',
    'app.js': 'console.log(1);',
    'app.css': 'body{}',
    'data.json': '{}',
    'logo.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
    'logo.png': 'png',
    'beep.wav': 'RIFF',
    'favicon.ico': 'ico',
    'font.woff2': 'woff2',
    'app.webmanifest': '{}',
    'notes.bin': 'bin',
  };
  for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(web, name), body);
  fs.writeFileSync(path.join(root, 'secret.txt'), 'secret');
  return { root, web };
}

async function startServer(t, options = {}) {
  const data = options.data || path.join(tempFolder(t), 'data');
  const web = options.web || webFixture(t).web;
  const lines = [];
  const engine = await start({ data, web, port: 0, host: '127.0.0.1', log: (l) => lines.push(l), ...options });
  t.after(() => engine.stop());
  return { engine, data, web, lines, port: engine.port };
}

function request(port, { method = 'GET', path: target = '/', body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: res.headers, text, json: () => JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Timers fire when advance() passes their time, optionally late by a fixed amount.
class VirtualClock {
  constructor() {
    this.time = 0;
    this.timers = [];
    this.serial = 0;
  }

  now() {
    return this.time;
  }

  setTimeout(fn, ms) {
    const id = ++this.serial;
    this.timers.push({ id, at: this.time + Math.max(0, ms), fn });
    return id;
  }

  clearTimeout(id) {
    this.timers = this.timers.filter((timer) => timer.id !== id);
  }

  advance(ms, lateness = 0) {
    const end = this.time + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at + lateness > end) break;
      this.timers.shift();
      this.time = Math.max(this.time, next.at + lateness);
      next.fn();
    }
    this.time = end;
  }
}

function chunk(id, body) {
  const header = Buffer.alloc(8);
  header.write(id, 0, 'latin1');
  header.writeUInt32LE(body.length, 4);
  return Buffer.concat([header, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)]);
}

// A RIFF/WAVE file from integer samples (interleaved); options bend it into the broken kinds.
function makeWav({ rate = 48000, channels = 1, bits = 16, samples = [0], formatTag = 1, extensible = false, before = [], dataSize }) {
  const bytes = bits / 8;
  const fmt = Buffer.alloc(extensible ? 40 : 16);
  fmt.writeUInt16LE(extensible ? 0xfffe : formatTag, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * channels * bytes, 8);
  fmt.writeUInt16LE(channels * bytes, 12);
  fmt.writeUInt16LE(bits, 14);
  if (extensible) {
    fmt.writeUInt16LE(22, 16);
    fmt.writeUInt16LE(bits, 18);
    Buffer.from('0100000000001000800000aa00389b71', 'hex').copy(fmt, 24);
    fmt.writeUInt16LE(formatTag, 24);
  }
  const data = Buffer.alloc(samples.length * bytes);
  samples.forEach((s, i) => data.writeIntLE(s, i * bytes, bytes));
  const dataChunk = chunk('data', data);
  if (dataSize !== undefined) dataChunk.writeUInt32LE(dataSize, 4);
  const body = Buffer.concat([Buffer.from('WAVE'), ...before, chunk('fmt ', fmt), dataChunk]);
  return Buffer.concat([Buffer.from('RIFF'), Buffer.from(new Uint32Array([body.length]).buffer), body]);
}

module.exports = { tempFolder, webFixture, startServer, request, VirtualClock, makeWav, chunk };
