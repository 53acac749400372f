// The WebSocket endpoint /monitor: each connection gets its own MonitorStream. Text messages pick
// the source, rate and sample size; binary messages from the listener are ignored.
'use strict';

const { WebSocketServer, WebSocket } = require('ws');
const { MonitorStream } = require('./monitorStream');

const monitorPath = '/monitor';
const maxMessageBytes = 4096;

class MonitorEndpoint {
  constructor({ server, library, clock, log }) {
    this.library = library;
    this.clock = clock;
    this.log = log;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: maxMessageBytes });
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
    const socket = {
      send: (data) => {
        if (ws.readyState === WebSocket.OPEN) ws.send(data);
      },
      get bufferedAmount() {
        return ws.bufferedAmount;
      },
    };
    const stream = new MonitorStream({ socket, library: this.library, clock: this.clock, log: this.log });
    ws.on('message', (data, isBinary) => {
      if (!isBinary) stream.choose(data.toString('utf8')).catch((err) => this.log(`a monitor choice failed: ${err.stack || err}`));
    });
    ws.on('close', () => stream.stop());
    ws.on('error', (err) => this.log(`a monitor stream failed: ${err.message}`));
    stream.start();
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}

module.exports = { MonitorEndpoint, monitorPath };
