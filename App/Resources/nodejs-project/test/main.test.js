'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const { parseArguments, start } = require('../main');
const { tempFolder } = require('./helpers');

const mainScript = path.join(__dirname, '..', 'main.js');

test('arguments: data, web and port, with an optional address to listen on', () => {
  const cases = [
    [['/d', '/w', '8080'], {}, { data: '/d', web: '/w', port: 8080, host: '127.0.0.1', announce: false }],
    [['/d', '/w', '8080', '--listen', '0.0.0.0'], {}, { data: '/d', web: '/w', port: 8080, host: '0.0.0.0', announce: true }],
    [['--listen=192.168.1.20', '/d', '/w', '9000'], {}, { data: '/d', web: '/w', port: 9000, host: '192.168.1.20', announce: true }],
    [['/d', '/w', '8080'], { QUILLMERE_LISTEN: '0.0.0.0' }, { data: '/d', web: '/w', port: 8080, host: '0.0.0.0', announce: true }],
    [['/d', '/w', '8080', '--listen', '127.0.0.1'], { QUILLMERE_LISTEN: '0.0.0.0' }, { data: '/d', web: '/w', port: 8080, host: '127.0.0.1', announce: false }],
  ];
  for (const [argv, env, expected] of cases) assert.deepEqual(parseArguments(argv, env), expected, argv.join(' '));
  const errors = [
    [[], /usage/],
    [['/d', '/w'], /usage/],
    [['/d', '/w', '80', 'extra'], /usage/],
    [['/d', '/w', 'http'], /port "http" is not a number/],
    [['/d', '/w', '70000'], /port "70000"/],
    [['/d', '/w', '-1'], /port "-1"/],
    [['/d', '/w', '8080', '--listen'], /--listen needs an address/],
  ];
  for (const [argv, reason] of errors) assert.match(parseArguments(argv, {}).error, reason, argv.join(' '));
});

function takenPort(t) {
  return new Promise((resolve) => {
    const blocker = net.createServer().listen(0, '127.0.0.1', () => resolve(blocker.address().port));
    t.after(() => blocker.close());
  });
}

test('a port in use is reported in one line; start rejects rather than throwing', async (t) => {
  const port = await takenPort(t);
  const data = tempFolder(t);
  await assert.rejects(start({ data, web: data, port, log: () => {} }), {
    message: `cannot listen on 127.0.0.1:${port}: the port is already in use`,
  });
});

test('run as a script, bad arguments and a taken port are logged in one line and end it with a status that says why', async (t) => {
  const port = await takenPort(t);
  const data = tempFolder(t);
  const cases = [
    [[data, data], 2, 'Quillmere: usage: node main.js DATA WEB PORT [--listen ADDRESS]'],
    [[data, data, String(port)], 98, `Quillmere: cannot listen on 127.0.0.1:${port}: the port is already in use`],
  ];
  for (const [args, status, line] of cases) {
    const run = childProcess.spawnSync(process.execPath, [mainScript, ...args], { encoding: 'utf8', env: { PATH: process.env.PATH } });
    assert.equal(run.status, status, args.join(' '));
    assert.deepEqual(run.stderr.trimEnd().split('\n'), [line]);
  }
});
