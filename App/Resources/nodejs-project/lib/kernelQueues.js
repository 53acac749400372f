// How many bytes the kernel still holds unsent for each TCP socket of this server, read from
// /proc/net/tcp and tcp6 (Node has no call for it) every 250 ms while some socket is watched. The
// kernel writes those files for every socket of the machine, at about 15 µs a socket, so they are
// read no more often than a stalled listener needs to be noticed. Where they are not (not Linux),
// every queue reads as 0 and only Node's own buffer counts.
'use strict';

const fs = require('node:fs');
const net = require('node:net');

const files = ['/proc/net/tcp', '/proc/net/tcp6'];
const periodMs = 250;

// The address as /proc/net/tcp* prints it: each 32-bit word in the host's (little-endian) order.
function procAddress(address) {
  if (net.isIPv4(address)) return procWords(address.split('.').map(Number));
  if (!net.isIPv6(address)) return '';
  // A dotted IPv4 tail (::ffff:127.0.0.1) becomes two groups, then "::" is filled with zeros.
  const text = address.replace(/(\d+)\.(\d+)\.(\d+)\.(\d+)$/, (_, a, b, c, d) => `${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`);
  const [head, tail] = text.includes('::') ? text.split('::') : [text, ''];
  const groups = (part) => (part ? part.split(':').map((g) => parseInt(g, 16)) : []);
  const left = groups(head);
  const right = groups(tail);
  const all = [...left, ...Array(8 - left.length - right.length).fill(0), ...right];
  return procWords(all.flatMap((g) => [g >> 8, g & 0xff]));
}

function procWords(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 4) {
    for (let j = 3; j >= 0; j--) out += bytes[i + j].toString(16).padStart(2, '0');
  }
  return out.toUpperCase();
}

const hexPort = (port) => port.toString(16).toUpperCase().padStart(4, '0');

class KernelQueues {
  constructor() {
    this.watched = new Map(); // socket -> key
    this.queued = new Map(); // key -> bytes
    this.timer = null;
    this.reading = false;
  }

  watch(socket) {
    const key = `${procAddress(socket.localAddress)}:${hexPort(socket.localPort)} ${procAddress(socket.remoteAddress)}:${hexPort(socket.remotePort)}`;
    this.watched.set(socket, key);
    if (!this.timer) {
      this.timer = setInterval(() => this.read(), periodMs);
      this.timer.unref();
    }
  }

  unwatch(socket) {
    this.watched.delete(socket);
    if (this.watched.size === 0) this.close();
  }

  bytes(socket) {
    return this.queued.get(this.watched.get(socket)) || 0;
  }

  close() {
    clearInterval(this.timer);
    this.timer = null;
    this.queued.clear();
  }

  async read() {
    if (this.reading) return;
    this.reading = true;
    const keys = new Set(this.watched.values());
    const queued = new Map();
    for (const file of files) {
      let text;
      try {
        text = await fs.promises.readFile(file, 'latin1');
      } catch {
        continue;
      }
      // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
      for (const line of text.split('\n')) {
        const fields = line.trim().split(/\s+/);
        if (fields.length < 5) continue;
        const key = `${fields[1]} ${fields[2]}`;
        if (keys.has(key)) queued.set(key, parseInt(fields[4].split(':')[0], 16));
      }
    }
    this.reading = false;
    if (this.timer) this.queued = queued;
  }
}

module.exports = { KernelQueues, procAddress };
