// The engine's server script: node main.js DATA WEB PORT [--listen ADDRESS].
// It runs inside the app's own process, so it never exits it: failures are logged and it serves on.
// A start that fails ends the script with a status that says why, for the app that runs it:
// 2 for bad arguments, 98 when the port is in use (Linux's number for EADDRINUSE), 1 otherwise.
'use strict';

const { start } = require('./lib/engine');
const { log } = require('./lib/log');

const loopback = new Set(['127.0.0.1', 'localhost', '::1']);
const badArguments = 2;
const portInUse = 98;

// The listen address comes from --listen or QUILLMERE_LISTEN; any address but loopback is announced.
function parseArguments(argv, env) {
  const positional = [];
  let host = env.QUILLMERE_LISTEN || '127.0.0.1';
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--listen') {
      host = argv[++i];
      if (!host) return { error: '--listen needs an address, such as 0.0.0.0' };
    } else if (argv[i].startsWith('--listen=')) {
      host = argv[i].slice('--listen='.length);
    } else {
      positional.push(argv[i]);
    }
  }
  const [data, web, portText] = positional;
  if (positional.length !== 3) return { error: 'usage: node main.js DATA WEB PORT [--listen ADDRESS]' };
  const port = Number(portText);
  if (!/^\d+$/.test(portText) || port > 65535) return { error: `the port "${portText}" is not a number from 0 to 65535` };
  return { data, web, port, host, announce: !loopback.has(host) };
}

function run() {
  // An exit would end the app that hosts this runtime: report and carry on instead.
  process.on('uncaughtException', (err) => log(`unexpected error: ${err.stack || err}`));
  process.on('unhandledRejection', (err) => log(`unexpected error: ${(err && err.stack) || err}`));

  const options = parseArguments(process.argv.slice(2), process.env);
  if (options.error) {
    log(options.error);
    process.exitCode = badArguments;
    return;
  }
  start(options).then(
    (engine) => {
      // Only a standalone run announces; inside the app, signals stay the app's own.
      if (!engine.announcing) return;
      const stop = () => engine.stop().then(() => log('stopped'));
      process.once('SIGINT', stop);
      process.once('SIGTERM', stop);
    },
    (err) => {
      log(err.message);
      process.exitCode = err.code === 'EADDRINUSE' ? portInUse : 1;
    },
  );
}

if (require.main === module) run();

module.exports = { start, parseArguments, portInUse };
