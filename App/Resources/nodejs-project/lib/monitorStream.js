// One listener's monitor stream: a JSON header, then the stereo PCM chunks of 10 ms of the broadcast
// it listens to (Broadcasts: shared by everyone who picked the same source, rate and bits). A choice
// that names the source already playing keeps it where it is: only the rate or sample size changes.
'use strict';

const { SourceError } = require('./sources');

const defaults = { rate: 48000, bits: 16 };
const rateRange = { min: 8000, max: 192000 };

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
  // socket: { send(bufferOrText), bufferedAmount (bytes not yet taken by the listener) }.
  constructor({ socket, broadcasts, log }) {
    this.socket = socket;
    this.broadcasts = broadcasts;
    this.log = log;
    this.rate = defaults.rate;
    this.bits = defaults.bits;
    this.source = null;
    this.broadcast = null;
    this.stopped = false;
    this.choices = 0;
    // What the broadcasts count for this listener.
    this.listener = { socket, sent: 0, skipped: 0 };
  }

  start() {
    this.source = this.broadcasts.acquireTone();
    this.sendHeader();
    this.tuneIn();
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.choices++;
    if (this.broadcast) this.broadcast.remove(this.listener);
    this.broadcast = null;
    if (this.source) this.broadcasts.release(this.source);
  }

  // A refused choice is answered with the current header plus "error", and the stream goes on as it was.
  async choose(text) {
    const ticket = ++this.choices;
    const choice = readChoice(text, this);
    if (choice.error) return this.sendHeader(choice.error);
    let source = this.source;
    if (choice.src !== undefined && choice.src !== this.source.id) {
      try {
        source = await this.broadcasts.acquire(choice.src);
      } catch (err) {
        if (!(err instanceof SourceError)) this.log(`opening the source ${choice.src} failed: ${err.stack || err}`);
        if (ticket === this.choices) this.sendHeader(err instanceof SourceError ? err.message : `The source ${choice.src} could not be opened.`);
        return;
      }
      if (ticket !== this.choices || this.stopped) return this.broadcasts.release(source);
      this.broadcasts.release(this.source);
    }
    if (ticket !== this.choices || this.stopped) return;
    this.source = source;
    this.rate = choice.rate;
    this.bits = choice.bits;
    this.sendHeader();
    this.tuneIn();
  }

  sendHeader(error) {
    const header = { rate: this.rate, bits: this.bits, src: this.source.id };
    if (error !== undefined) header.error = error;
    this.socket.send(JSON.stringify(header));
  }

  // Moves to the broadcast of the current choice; one of the same source goes on where this
  // listener's last chunk ended.
  tuneIn() {
    const previous = this.broadcast;
    const start = previous && previous.source === this.source ? previous.nextChunkAt : undefined;
    this.broadcast = this.broadcasts.join(this.listener, this.source, this.rate, this.bits, start);
    if (previous && previous !== this.broadcast) previous.remove(this.listener);
  }
}

module.exports = { MonitorStream, readChoice, defaults };
