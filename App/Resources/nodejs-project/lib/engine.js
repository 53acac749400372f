// Starts the engine's server: HTTP on one address and port, the mixer state in the data folder,
// the monitor endpoint, and the network announcement when it was asked for and is not switched off.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Announcement } = require('./announcement');
const { realClock } = require('./clock');
const { log: defaultLog } = require('./log');
const { MixerStore } = require('./mixerStore');
const { MonitorEndpoint } = require('./monitorEndpoint');
const { Routes } = require('./routes');
const { SourceLibrary } = require('./sources');
const { StaticFiles } = require('./staticFiles');

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const failed = (err) => {
      const why = err.code === 'EADDRINUSE' ? 'the port is already in use' : err.message;
      reject(Object.assign(new Error(`cannot listen on ${host}:${port}: ${why}`), { code: err.code }));
    };
    server.once('error', failed);
    server.listen(port, host, () => {
      server.off('error', failed);
      resolve();
    });
  });
}

// Resolves to { port, announcing, monitor, stop() } once the server listens; rejects with a one-line reason if it cannot.
async function start({ data, web, port, host = '127.0.0.1', announce = false, env = process.env, log = defaultLog, clock = realClock, listenerCap }) {
  const audio = path.join(data, 'audio');
  await fs.promises.mkdir(audio, { recursive: true }).catch((err) => log(`cannot create ${audio}: ${err.message}`));
  const mixer = await MixerStore.open(path.join(data, 'mixer.json'), log);
  const library = new SourceLibrary(audio);
  const routes = new Routes({ mixer, sources: library, files: new StaticFiles(web, log), log });
  const server = http.createServer((req, res) => routes.handle(req, res));
  server.on('clientError', (err, socket) => {
    if (socket.writable && !socket.writableEnded) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else socket.destroy();
  });
  const monitor = new MonitorEndpoint({ server, library, clock, log, listenerCap });
  try {
    await listen(server, port, host);
  } catch (err) {
    monitor.close();
    throw err;
  }
  server.on('error', (err) => log(`the server failed: ${err.message}`));
  const bound = server.address().port;
  log(`serving ${web} on http://${host}:${bound}/`);
  const announcement = announce && env.PELK_NO_MDNS !== '1' ? new Announcement({ port: bound, env, log }) : null;

  return {
    port: bound,
    announcing: announcement !== null,
    monitor,
    async stop() {
      monitor.close();
      await Promise.all([
        new Promise((resolve) => {
          server.close(() => resolve());
          server.closeAllConnections();
        }),
        announcement && announcement.stop(),
      ]);
    },
  };
}

module.exports = { start };
