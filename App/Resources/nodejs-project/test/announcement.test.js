'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { publishArguments } = require('../lib/announcement');
const { startServer, request, tempFolder } = require('./helpers');

// A stand-in avahi-publish-service that records its pid and arguments and then waits to be killed,
// so that no test ever announces anything on a network.
function fakeAvahi(t) {
  const bin = tempFolder(t, 'qm-fake-avahi-');
  const record = path.join(bin, 'record.txt');
  const script = path.join(bin, 'avahi-publish-service');
  fs.writeFileSync(script, `#!/bin/sh\n{ echo "$$"; printf '%s\\n' "$@"; } > "${record}.part"\nmv "${record}.part" "${record}"\nexec sleep 600\n`);
  fs.chmodSync(script, 0o755);
  return { env: { PATH: `${bin}:/usr/bin:/bin` }, record };
}

async function recorded(file) {
  while (!fs.existsSync(file)) await sleep(10);
  const [pid, ...args] = fs.readFileSync(file, 'utf8').trimEnd().split('\n');
  return { pid: Number(pid), args };
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the announcement names the host, the service type, the port and the TXT record', () => {
  assert.deepEqual(publishArguments({ hostname: 'desk', port: 8080, addresses: ['192.168.1.20', '10.0.0.5'] }), [
    'Quillmere on desk',
    '_quillmere._tcp',
    '8080',
    'ip=192.168.1.20,10.0.0.5',
    'port=8080',
  ]);
  assert.deepEqual(publishArguments({ hostname: 'desk', port: 9000, addresses: [] }), ['Quillmere on desk', '_quillmere._tcp', '9000', 'port=9000']);
});

test('a server that listens on the network announces itself, and withdraws it by stopping the child', async (t) => {
  const avahi = fakeAvahi(t);
  const { engine, port } = await startServer(t, { announce: true, env: avahi.env });
  assert.equal(engine.announcing, true);
  const { pid, args } = await recorded(avahi.record);
  assert.equal(args[0], `Quillmere on ${require('node:os').hostname()}`);
  assert.deepEqual(args.slice(1, 3), ['_quillmere._tcp', String(port)]);
  assert.equal(args[args.length - 1], `port=${port}`);
  assert.ok(isRunning(pid));
  await engine.stop();
  assert.equal(isRunning(pid), false);
});

test('PELK_NO_MDNS=1 keeps the server from announcing anything', async (t) => {
  const spawn = t.mock.method(childProcess, 'spawn');
  const { engine, port } = await startServer(t, { announce: true, env: { ...fakeAvahi(t).env, PELK_NO_MDNS: '1' } });
  assert.equal(engine.announcing, false);
  assert.equal(spawn.mock.callCount(), 0);
  assert.equal((await request(port, { path: '/manifest.webmanifest' })).status, 200);
});

test('without avahi-publish-service the server says so once and serves anyway', async (t) => {
  const empty = tempFolder(t);
  const { port, lines } = await startServer(t, { announce: true, env: { PATH: empty } });
  while (!lines.some((l) => l.includes('avahi-publish-service'))) await sleep(10);
  assert.deepEqual(lines.filter((l) => l.includes('avahi')), ['avahi-publish-service is not installed; serving without announcing on the network']);
  assert.equal((await request(port, { path: '/manifest.webmanifest' })).status, 200);
});
