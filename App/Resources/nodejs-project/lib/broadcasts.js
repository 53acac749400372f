// The shared side of the monitor: one source per picked id, and one broadcast per (source, rate,
// bits) that renders and encodes each 10 ms chunk once and hands the same bytes to all its listeners.
// Chunks are due by the frame count since the broadcast began, so timer lateness never adds up;
// audio that cannot be sent in time is skipped, not queued: for everyone when the event loop
// stalled, for one listener when its socket already holds more than a few chunks.
'use strict';

const { encodePcm } = require('./pcm');

// How far the broadcast may fall behind the clock, and how many chunks a listener's socket may
// hold unsent (Node's buffer and the kernel's), before audio is skipped.
const maxLateMs = 200;
const maxBacklogChunks = 8;

class Broadcast {
  constructor({ key, source, rate, bits, clock, start, onEmpty }) {
    this.key = key;
    this.source = source;
    this.rate = rate;
    this.bits = bits;
    this.clock = clock;
    this.onEmpty = onEmpty;
    this.listeners = new Set();
    this.chunkFrames = Math.round(rate / 100);
    this.chunkBytes = this.chunkFrames * 2 * (bits / 8);
    this.samples = new Float32Array(this.chunkFrames * 2);
    this.origin = start;
    this.framesDone = 0;
    this.timer = null;
  }

  // The clock time of the next chunk: where a listener moving here from another broadcast goes on.
  get nextChunkAt() {
    return this.origin + (this.framesDone * 1000) / this.rate;
  }

  add(listener) {
    if (this.listeners.has(listener)) return;
    this.listeners.add(listener);
    if (this.listeners.size === 1) this.tick();
  }

  remove(listener) {
    this.listeners.delete(listener);
    if (this.listeners.size > 0) return;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.onEmpty(this);
  }

  // Sends every chunk whose start time has come, then sleeps until the next one is due.
  tick() {
    this.timer = null;
    if (this.listeners.size === 0) return;
    const now = this.clock.now();
    const due = Math.floor(((now - this.origin) * this.rate) / 1000);
    const late = due - this.framesDone - Math.round((maxLateMs * this.rate) / 1000);
    if (late > 0) this.skipAll(late);
    const maxBacklog = maxBacklogChunks * this.chunkBytes;
    while (this.framesDone <= due) {
      this.source.render(this.samples, this.chunkFrames, this.rate, this.nextChunkAt);
      const chunk = encodePcm(this.samples, this.bits);
      for (const listener of this.listeners) {
        if (listener.socket.bufferedAmount > maxBacklog) listener.skipped++;
        else {
          listener.socket.send(chunk);
          listener.sent++;
        }
      }
      this.framesDone += this.chunkFrames;
    }
    this.timer = this.clock.setTimeout(() => this.tick(), Math.max(0, this.nextChunkAt - now));
  }

  skipAll(frames) {
    const chunks = Math.ceil(frames / this.chunkFrames);
    for (const listener of this.listeners) listener.skipped += chunks;
    this.framesDone += chunks * this.chunkFrames;
  }
}

class Broadcasts {
  constructor({ library, clock }) {
    this.library = library;
    this.clock = clock;
    this.sources = new Map(); // id -> { source, users } or { opening }
    this.broadcasts = new Map(); // "id rate bits" -> Broadcast
  }

  // The playing source for an id, shared by everyone who picked it; release() it when done.
  async acquire(id) {
    let entry = this.sources.get(id);
    if (!entry) {
      entry = { users: 0, source: null };
      entry.opening = this.library.open(id).then((source) => (entry.source = source));
      this.sources.set(id, entry);
      entry.opening.catch(() => this.sources.get(id) === entry && this.sources.delete(id));
    }
    entry.users++;
    try {
      return entry.source || (await entry.opening);
    } catch (err) {
      entry.users--;
      throw err;
    }
  }

  // The tone is always at hand, so a new stream can start at once.
  acquireTone() {
    let entry = this.sources.get('tone');
    if (!entry || !entry.source) {
      const source = this.library.tone();
      entry = { users: 0, source, opening: Promise.resolve(source) };
      this.sources.set('tone', entry);
    }
    entry.users++;
    return entry.source;
  }

  release(source) {
    const entry = this.sources.get(source.id);
    if (!entry || entry.source !== source || --entry.users > 0) return;
    this.sources.delete(source.id);
    source.close();
  }

  // Puts a listener ({ socket, sent, skipped }) on the broadcast of (source, rate, bits), which
  // starts at `start` (a clock time, for continuity) when nobody listens to it yet.
  join(listener, source, rate, bits, start = this.clock.now()) {
    // A source's timeline begins when it first plays, not when it was asked for (a file takes a
    // moment to read).
    if (source.origin === null) source.origin = start;
    const key = `${source.id} ${rate} ${bits}`;
    let broadcast = this.broadcasts.get(key);
    if (!broadcast || broadcast.source !== source) {
      broadcast = new Broadcast({ key, source, rate, bits, clock: this.clock, start, onEmpty: (b) => this.ended(b) });
      this.broadcasts.set(key, broadcast);
    }
    broadcast.add(listener);
    return broadcast;
  }

  ended(broadcast) {
    if (this.broadcasts.get(broadcast.key) === broadcast) this.broadcasts.delete(broadcast.key);
  }
}

module.exports = { Broadcasts, Broadcast, maxLateMs, maxBacklogChunks };
