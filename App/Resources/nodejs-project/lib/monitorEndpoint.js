// The WebSocket endpoint /monitor: each connection gets its own MonitorStream on the shared
// broadcasts. Text messages pick the source, rate and sample size; binary messages from the
// listener are ignored. Past maxListeners a new listener is told why in a header and closed.
'use strict';

const { WebSocketServer, WebSocket } = require('ws');
const { Broadcasts } = require('./broadcasts');
const { KernelQueues } = require('./kernelQueues');
const { MonitorStream, defaults } = require('./monitorStream');

const monitorPath = '/monitor';
// A choice is a small JSON object: longer text is answered with an error header. Messages past
// maxPayloadBytes (the common WebSocket client limit) end the connection with 1009.
const maxChoiceBytes = 4096;
const maxPayloadBytes = 1024 * 1024;
const maxListeners = 100;

class MonitorEndpoint {
  constructor({ server, library, clock, log, listenerCap = maxListeners }) {
    this.log = log;
    this.listenerCap = listenerCap;
    this.broadcasts = new Broadcasts({ library, clock });
    this.kernel = new KernelQueues();
    this.streams = new Set();
    this.wss = new WebSocketServer({ noServer: true, maxPayload: maxPayloadBytes });
    server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
  }

  upgrade(req, socket, head) {
    socket.on('error', () => {});
    if (req.url.split(/[?#]/, 1)[0] !== monitorPath) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.connect(ws));
  }

  connect(ws) {
    ws.on('error', (err) => this.log(`a monitor stream failed: ${err.message}`));
    if (this.streams.size >= this.listenerCap) {
      const error = `This server already streams to ${this.listenerCap} listeners, as many as it can serve. Close the monitor on another device and try again.`;
      ws.send(JSON.stringify({ ...defaults, error }));
      ws.close(1013, 'too many listeners');
      return;
    }
    const tcp = ws._socket;
    this.kernel.watch(tcp);
    const kernel = this.kernel;
    const socket = {
      send: (data) => {
        if (ws.readyState === WebSocket.OPEN) ws.send(data);
      },
      // What the listener has not taken yet: in Node's buffer and in the kernel's.
      get bufferedAmount() {
        return ws.bufferedAmount + kernel.bytes(tcp);
      },
    };
    const stream = new MonitorStream({ socket, broadcasts: this.broadcasts, log: this.log });
    this.streams.add(stream);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      if (data.length > maxChoiceBytes) {
        stream.sendHeader(`That message is ${data.length} bytes long; a choice fits in ${maxChoiceBytes} bytes, such as {"src":"tone","rate":48000,"bits":16}.`);
        return;
      }
      stream.choose(data.toString('utf8')).catch((err) => this.log(`a monitor choice failed: ${err.stack || err}`));
    });
    ws.on('close', () => {
      stream.stop();
      this.streams.delete(stream);
      this.kernel.unwatch(tcp);
    });
    stream.start();
  }

  // Chunks sent and skipped over all listeners so far, and the listeners now.
  stats() {
    let sent = 0;
    let skipped = 0;
    for (const stream of this.streams) {
      sent += stream.listener.sent;
      skipped += stream.listener.skipped;
    }
    return { listeners: this.streams.size, sent, skipped };
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
    this.kernel.close();
  }
}

module.exports = { MonitorEndpoint, monitorPath, maxChoiceBytes, maxListeners };
