// Load on the engine's monitor endpoint, run by hand:
//   node Bench/MonitorLoadBench.js [--no-cap] [COUNTS...]
// For each listener count (default 1 50 100 200 400) the server runs in this process on an
// ephemeral loopback port; the listeners run in child processes and count the chunks they get; a
// third process asks the mixer API every 20 ms. Half the listeners stay on the tone at 48 kHz
// 16-bit, the other half pick 44.1 kHz 24-bit, so two broadcasts serve them all. Printed per count:
// the server's CPU (percent of one core), the share of chunks skipped, and the API's answer times.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const project = path.join(__dirname, '..', 'App', 'Resources', 'nodejs-project');
const seconds = 10;
const warmUpMs = 2000;

function listeners(port, count) {
  const WebSocket = require(path.join(project, 'node_modules', 'ws'));
  let chunks = 0;
  let refused = 0;
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/monitor`);
    ws.on('open', () => i % 2 && ws.send('{"rate":44100,"bits":24}'));
    ws.on('message', (data, isBinary) => {
      if (isBinary) chunks++;
      else if (JSON.parse(data).error) refused++;
    });
    ws.on('error', () => {});
  }
  process.on('message', (m) => {
    if (m === 'reset') chunks = 0;
    if (m === 'report') process.send({ chunks, refused });
  });
}

function api(port) {
  const times = [];
  const ask = () => {
    const begun = process.hrtime.bigint();
    http.get({ host: '127.0.0.1', port, path: '/api/mixer' }, (res) => {
      res.resume();
      res.on('end', () => times.push(Number(process.hrtime.bigint() - begun) / 1e6));
    });
  };
  setInterval(ask, 20);
  process.on('message', (m) => {
    if (m === 'reset') times.length = 0;
    if (m === 'report') process.send({ times });
  });
}

const ask = (child) => new Promise((resolve) => { child.once('message', resolve); child.send('report'); });
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] || 0;

async function measure(count) {
  const { start } = require(path.join(project, 'main.js'));
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-monitor-bench-'));
  const engine = await start({ data, web: data, port: 0, log: () => {}, listenerCap: uncapped ? Infinity : undefined });
  const spawn = (role, n) => childProcess.fork(__filename, ['--child', role, String(engine.port), String(n)]);
  const groups = Math.max(1, Math.ceil(count / 200));
  const per = Math.ceil(count / groups);
  const clients = Array.from({ length: groups }, (_, i) => spawn('listeners', Math.min(per, count - i * per)));
  const prober = spawn('api', 0);
  await new Promise((resolve) => setTimeout(resolve, warmUpMs));
  for (const child of [...clients, prober]) child.send('reset');
  const cpu = process.cpuUsage();
  const stats = engine.monitor.stats();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const used = process.cpuUsage(cpu);
  const after = engine.monitor.stats();
  const reports = await Promise.all(clients.map(ask));
  const { times } = await ask(prober);
  for (const child of [...clients, prober]) child.kill();
  await engine.stop();
  fs.rmSync(data, { recursive: true, force: true });

  const sent = after.sent - stats.sent;
  const skipped = after.skipped - stats.skipped;
  const received = reports.reduce((sum, r) => sum + r.chunks, 0);
  const refused = reports.reduce((sum, r) => sum + r.refused, 0);
  times.sort((a, b) => a - b);
  return {
    listeners: count,
    served: after.listeners,
    refused,
    cpu: (((used.user + used.system) / 1e6 / seconds) * 100).toFixed(1) + ' %',
    skipped: sent + skipped ? ((100 * skipped) / (sent + skipped)).toFixed(2) + ' %' : '-',
    received: ((100 * received) / Math.max(1, after.listeners * seconds * 100)).toFixed(1) + ' %',
    apiMedianMs: percentile(times, 50).toFixed(1),
    apiP99Ms: percentile(times, 99).toFixed(1),
    apiMaxMs: (times[times.length - 1] || 0).toFixed(1),
  };
}

const uncapped = process.argv.includes('--no-cap');

async function main() {
  const counts = process.argv.slice(2).filter((a) => a !== '--no-cap').map(Number);
  const rows = [];
  for (const count of counts.length ? counts : [1, 50, 100, 200, 400]) {
    rows.push(await measure(count));
    console.log(JSON.stringify(rows[rows.length - 1]));
  }
  console.table(rows);
}

if (process.argv[2] === '--child') {
  const [, , , role, port, count] = process.argv;
  (role === 'api' ? api : listeners)(Number(port), Number(count));
} else {
  main();
}
