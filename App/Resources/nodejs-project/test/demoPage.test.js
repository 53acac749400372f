'use strict';

// The demo page's half of the page bridge, and its promise to load from a file URL with no network.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');

const demoFolder = path.join(__dirname, '..', '..', 'demo');

function fakeElement(hidden) {
  return {
    hidden,
    textContent: '',
    listeners: {},
    addEventListener(type, fn) {
      this.listeners[type] = fn;
    },
  };
}

function demoPage(handlers) {
  const elements = new Map();
  // As the page's markup has them before the script runs.
  const hiddenAtFirst = new Set(['modes', 'outside']);
  const document = {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, fakeElement(hiddenAtFirst.has(id)));
      return elements.get(id);
    },
  };
  const window = handlers ? { webkit: { messageHandlers: handlers } } : {};
  window.document = document;
  vm.runInNewContext(fs.readFileSync(path.join(demoFolder, 'bridge.js'), 'utf8'), { window, document });
  return { window, el: (id) => document.getElementById(id) };
}

test('outside the app the demo says so and offers no mode switch', () => {
  const { el } = demoPage(undefined);
  assert.equal(el('outside').hidden, false);
  assert.equal(el('modes').hidden, true);
  assert.equal(el('mode-direct').listeners.click, undefined);
  assert.equal(el('mode-pc').listeners.click, undefined);
});

test('inside the app the buttons ask the app for a real mode, and audio events are shown', () => {
  const posted = [];
  const audio = [];
  const { window, el } = demoPage({ qmApp: { postMessage: (m) => posted.push(m) }, qmAudio: { postMessage: (m) => audio.push(m) } });
  assert.equal(el('modes').hidden, false);
  assert.equal(el('outside').hidden, true);

  el('mode-direct').listeners.click();
  el('mode-pc').listeners.click();
  assert.deepEqual(JSON.parse(JSON.stringify(posted)), [{ cmd: 'mode', mode: 'direct' }, { cmd: 'mode', mode: 'pc' }]);
  assert.deepEqual(audio, [], 'the demo has no stream of its own to start');

  window.__qmAudio({ event: 'status', bufferMs: 80, playing: true });
  assert.equal(el('audio-state').textContent, 'Playing');
  window.__qmAudio({ event: 'closed', error: 'The audio stream stopped.' });
  assert.equal(el('audio-state').textContent, 'Closed');
  assert.equal(el('audio-last').textContent, 'closed: The audio stream stopped.');
});

test('the demo page loads only its own files, by relative paths, as classic scripts', () => {
  const html = fs.readFileSync(path.join(demoFolder, 'index.html'), 'utf8');
  const references = [...html.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(references.length > 0);
  for (const ref of references) {
    assert.doesNotMatch(ref, /^(?:[a-z]+:|\/)/i, `${ref} must be relative`);
    assert.ok(fs.existsSync(path.join(demoFolder, ref)), `${ref} must be in the demo folder`);
  }
  // A module script is refused from a file URL.
  assert.doesNotMatch(html, /type="module"/);
  for (const file of fs.readdirSync(demoFolder).filter((f) => /\.(css|js)$/.test(f))) {
    const text = fs.readFileSync(path.join(demoFolder, file), 'utf8');
    assert.doesNotMatch(text, /\b(?:https?|wss?):\/\/|\burl\(|\bfetch\(|\bimport\b|WebSocket|XMLHttpRequest/, `${file} must reach nothing`);
  }
});
