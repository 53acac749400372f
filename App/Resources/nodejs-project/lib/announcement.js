// Announces the server on the local network as _quillmere._tcp through avahi-publish-service, which
// keeps the announcement up for as long as it runs; stopping it by its process id withdraws it.
'use strict';

const childProcess = require('node:child_process');
const os = require('node:os');

const serviceType = '_quillmere._tcp';

function networkAddresses() {
  return Object.values(os.networkInterfaces())
    .flat()
    .filter((a) => a && a.family === 'IPv4' && !a.internal)
    .map((a) => a.address);
}

function publishArguments({ hostname, port, addresses }) {
  const args = [`Quillmere on ${hostname}`, serviceType, String(port)];
  if (addresses.length > 0) args.push(`ip=${addresses.join(',')}`);
  args.push(`port=${port}`);
  return args;
}

class Announcement {
  constructor({ port, env, log, hostname = os.hostname(), addresses = networkAddresses() }) {
    this.log = log;
    this.stopping = false;
    this.child = childProcess.spawn('avahi-publish-service', publishArguments({ hostname, port, addresses }), {
      env,
      stdio: 'ignore',
    });
    this.exited = new Promise((resolve) => {
      this.child.on('error', (err) => {
        if (err.code === 'ENOENT') log('avahi-publish-service is not installed; serving without announcing on the network');
        else log(`announcing on the network failed: ${err.message}`);
        resolve();
      });
      this.child.on('exit', (code, signal) => {
        if (!this.stopping) log(`the network announcement ended (${signal || code})`);
        resolve();
      });
    });
  }

  async stop() {
    this.stopping = true;
    const { pid, exitCode, signalCode } = this.child;
    if (pid !== undefined && exitCode === null && signalCode === null) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // It ended on its own in the meantime.
      }
    }
    await this.exited;
  }
}

module.exports = { Announcement, publishArguments, serviceType };
