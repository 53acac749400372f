'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { startServer, request, webFixture } = require('./helpers');

test('the manifest names the product, as JSON in UTF-8, whatever the web folder holds', async (t) => {
  const { port } = await startServer(t, { web: path.join(webFixture(t).root, 'missing') });
  const answer = await request(port, { path: '/manifest.webmanifest' });
  assert.equal(answer.status, 200);
  assert.match(answer.headers['content-type'], /^application\/manifest\+json; charset=utf-8$/);
  const manifest = answer.json();
  assert.equal(manifest.name, 'Quillmere');
  assert.equal(manifest.start_url, '/');
  assert.ok(answer.text.includes('Quillmere'));
});

test('files of the web folder are served with their content type', async (t) => {
  const { port } = await startServer(t);
  const cases = [
    ['/', 'text/html; charset=utf-8', '<!doctype html><title>root</title>'],
    ['/index.html', 'text/html; charset=utf-8', '<!doctype html><title>root</title>'],
    ['/sub', 'text/html; charset=utf-8', '<!doctype html><title>sub</title>'],
    ['/sub/', 'text/html; charset=utf-8', '<!doctype html><title>sub</title>'],
    ['/app.js?v=2', 'text/javascript; charset=utf-8', 'console.log(1);'],
    ['/app.css', 'text/css; charset=utf-8', 'body{}'],
    ['/data.json', 'application/json; charset=utf-8', '{}'],
    ['/logo.svg', 'image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg"/>'],
    ['/logo.png', 'image/png', 'png'],
    ['/beep.wav', 'audio/wav', 'RIFF'],
    ['/favicon.ico', 'image/x-icon', 'ico'],
    ['/font.woff2', 'font/woff2', 'woff2'],
    ['/app.webmanifest', 'application/manifest+json; charset=utf-8', '{}'],
    ['/notes.bin', 'application/octet-stream', 'bin'],
    ['/%61pp.css', 'text/css; charset=utf-8', 'body{}'],
  ];
  for (const [target, type, body] of cases) {
    const answer = await request(port, { path: target });
    assert.equal(answer.status, 200, target);
    assert.equal(answer.headers['content-type'], type, target);
    assert.equal(answer.text, body, target);
  }
});

test('paths that would leave the web folder are answered 404', async (t) => {
  const { root, web } = webFixture(t);
  fs.symlinkSync(path.join(root, 'secret.txt'), path.join(web, 'link.txt'));
  fs.symlinkSync(root, path.join(web, 'up'));
  const { port } = await startServer(t, { web });
  const targets = [
    '/../secret.txt',
    '/sub/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/%2E%2E/secret.txt',
    '/.%2e/secret.txt',
    '/..%2fsecret.txt',
    '/sub%2f..%2f..%2fsecret.txt',
    '/..%5csecret.txt',
    '/..\\secret.txt',
    '/sub/%00',
    '/index.html%00.png',
    '/link.txt',
    '/up/secret.txt',
    '/up/',
    '/%',
    '/./index.html',
  ];
  for (const target of targets) {
    const answer = await request(port, { path: target });
    assert.equal(answer.status, 404, target);
    assert.ok(!answer.text.includes('secret'), target);
  }
  assert.equal((await request(port, { path: 'secret.txt' })).status, 400);
});

test('a symlink that stays inside the web folder is served', async (t) => {
  const { web } = webFixture(t);
  fs.symlinkSync(path.join(web, 'app.css'), path.join(web, 'alias.css'));
  const { port } = await startServer(t, { web });
  assert.equal((await request(port, { path: '/alias.css' })).text, 'body{}');
});

test('HEAD gives the headers of GET without a body; other methods are refused with 405', async (t) => {
  const { port } = await startServer(t);
  const head = await request(port, { method: 'HEAD', path: '/app.css' });
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-length'], '6');
  assert.equal(head.text, '');
  for (const [method, target] of [['POST', '/'], ['DELETE', '/app.css'], ['PUT', '/manifest.webmanifest'], ['POST', '/api/sources'], ['DELETE', '/api/mixer']]) {
    const answer = await request(port, { method, path: target });
    assert.equal(answer.status, 405, `${method} ${target}`);
    assert.ok(answer.headers.allow.includes('GET'), `${method} ${target}`);
    assert.ok(answer.json().error.length > 0);
  }
});

test('missing files and unknown API paths are 404', async (t) => {
  const { port } = await startServer(t);
  for (const target of ['/nothing.html', '/sub/nothing', '/api/nothing', '/api/mixer/extra']) {
    assert.equal((await request(port, { path: target })).status, 404, target);
  }
});

test('the shipped mixing page and everything it links to are served', async (t) => {
  const web = path.join(__dirname, '..', '..', 'web');
  const { port } = await startServer(t, { web });
  const page = await request(port, { path: '/' });
  assert.equal(page.status, 200);
  assert.ok(page.text.includes('No desk link yet: faders are kept on this server only.'));
  const links = [...page.text.matchAll(/(?:href|src)="([^"]+)"/g)].map((m) => m[1]);
  const scripts = fs.readdirSync(path.join(web, 'js')).map((f) => `/js/${f}`);
  const manifest = (await request(port, { path: '/manifest.webmanifest' })).json();
  for (const target of [...links, ...scripts, ...manifest.icons.map((i) => i.src)]) {
    assert.equal((await request(port, { path: target })).status, 200, target);
  }
});
