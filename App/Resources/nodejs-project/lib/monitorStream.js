// One listener's monitor stream: a JSON header, then stereo PCM chunks of 10 ms paced in real time.
// Chunks are due by the frame count since the stream (re)started, so timer lateness never adds up;
// audio that cannot be sent in time (a backed-up socket, a stalled event loop) is skipped, not queued.
'use strict';

const { encodePcm } = require('./pcm');
const { SourceError, ToneSource } = require('./sources');

const defaults = { rate: 48000, bits: 16 };
const rateRange = { min: 8000, max: 192000 };
// How much unsent audio a socket may hold, and how late the stream may fall, before audio is skipped.
const maxBufferedMs = 250;
const maxLateMs = 200;

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The rate and bits a choice message asks for, or a plain-language reason to refuse it.
function readChoice(text, current) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return { error: 'That message is not JSON. Send an object such as {"src":"tone","rate":48000,"bits":16}.' };
  }
  if (!isPlainObject(msg)) {
    return { error: 'That message is not a JSON object. Send an object such as {"src":"tone","rate":48000,"bits":16}.' };
  }
  const rate = msg.rate ?? current.rate;
  if (!Number.isInteger(rate) || rate < rateRange.min || rate > rateRange.max) {
    return { error: `The rate ${JSON.stringify(msg.rate)} can't be streamed: pick a whole number of Hz from ${rateRange.min} to ${rateRange.max}.` };
  }
  const bits = msg.bits ?? current.bits;
  if (bits !== 16 && bits !== 24) {
    return { error: `The sample size ${JSON.stringify(msg.bits)} can't be streamed: pick 16 or 24 bits.` };
  }
  if (msg.src !== undefined && typeof msg.src !== 'string') {
    return { error: 'The source must be text, such as "tone" or "file:NAME.wav".' };
  }
  return { rate, bits, src: msg.src };
}

class MonitorStream {
  // socket: { send(bufferOrText), bufferedAmount }; clock: { now(), setTimeout(), clearTimeout() }.
  constructor({ socket, library, clock, log }) {
    this.socket = socket;
    this.library = library;
    this.clock = clock;
    this.log = log;
    this.rate = defaults.rate;
    this.bits = defaults.bits;
    this.source = null;
    this.timer = null;
    this.stopped = false;
    this.choices = 0;
  }

  start() {
    this.source = new ToneSource();
    this.sendHeader();
    this.restartPacing();
  }

  stop() {
    this.stopped = true;
    this.choices++;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  // A refused choice is answered with the current header plus "error", and the stream goes on as it was.
  async choose(text) {
    const ticket = ++this.choices;
    const choice = readChoice(text, this);
    if (choice.error) return this.sendHeader(choice.error);
    let source = this.source;
    if (choice.src !== undefined) {
      try {
        source = await this.library.open(choice.src);
      } catch (err) {
        if (!(err instanceof SourceError)) this.log(`opening the source ${choice.src} failed: ${err.stack || err}`);
        if (ticket === this.choices) this.sendHeader(err instanceof SourceError ? err.message : `The source ${choice.src} could not be opened.`);
        return;
      }
    }
    if (ticket !== this.choices || this.stopped) return;
    this.source = source;
    this.rate = choice.rate;
    this.bits = choice.bits;
    this.sendHeader();
    this.restartPacing();
  }

  sendHeader(error) {
    const header = { rate: this.rate, bits: this.bits, src: this.source.id };
    if (error !== undefined) header.error = error;
    this.socket.send(JSON.stringify(header));
  }

  get chunkFrames() {
    return Math.round(this.rate / 100);
  }

  restartPacing() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.origin = this.clock.now();
    this.framesDone = 0;
    this.samples = new Float32Array(this.chunkFrames * 2);
    this.tick();
  }

  // Sends every chunk whose start time has come, then sleeps until the next one is due.
  tick() {
    this.timer = null;
    if (this.stopped) return;
    const now = this.clock.now();
    const chunk = this.chunkFrames;
    const due = Math.floor(((now - this.origin) * this.rate) / 1000);
    const late = due - this.framesDone - Math.round((maxLateMs * this.rate) / 1000);
    if (late > 0) this.skip(late);
    const maxBuffered = (maxBufferedMs * this.rate * (this.bits / 8) * 2) / 1000;
    while (this.framesDone <= due) {
      if (this.socket.bufferedAmount > maxBuffered) {
        this.skip(chunk);
      } else {
        this.source.render(this.samples, chunk, this.rate);
        this.socket.send(encodePcm(this.samples, this.bits));
        this.framesDone += chunk;
      }
    }
    const next = this.origin + (this.framesDone * 1000) / this.rate;
    this.timer = this.clock.setTimeout(() => this.tick(), Math.max(0, next - now));
  }

  skip(frames) {
    this.source.advance(frames, this.rate);
    this.framesDone += frames;
  }
}

module.exports = { MonitorStream, readChoice, defaults, maxBufferedMs, maxLateMs };
