'use strict';

// The mixing page's half of the page bridge, run against a small stand-in for the document.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

// A data: URL loads the page's module on every Node version, with no package.json in the web folder.
const monitorScript = path.join(__dirname, '..', '..', 'web', 'js', 'monitor.js');

class FakeElement {
  constructor(id) {
    this.id = id;
    this.hidden = false;
    this.textContent = '';
    this.value = '';
    this.attributes = {};
    this.listeners = {};
    this.children = [];
  }

  addEventListener(type, fn) {
    this.listeners[type] = fn;
  }

  setAttribute(name, value) {
    this.attributes[name] = value;
  }

  replaceChildren(...children) {
    this.children = children;
  }

  fire(type) {
    this.listeners[type]({ target: this });
  }
}

function fakeDocument() {
  const elements = new Map();
  const values = { volume: '0.8', source: 'tone', rate: '48000', bits: '16' };
  return {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, Object.assign(new FakeElement(id), { value: values[id] ?? '' }));
      return elements.get(id);
    },
    createElement: (tag) => new FakeElement(tag),
  };
}

async function monitorPage(bridge) {
  global.window = {};
  global.fetch = async () => ({ json: async () => ({ sources: [{ id: 'tone', name: 'Test tone' }, { id: 'file:a.wav', name: 'a.wav' }] }) });
  const { Monitor } = await import(`data:text/javascript,${encodeURIComponent(fs.readFileSync(monitorScript, 'utf8'))}`);
  const doc = fakeDocument();
  new Monitor(doc, bridge).init();
  await new Promise(setImmediate);
  return { doc, el: (id) => doc.getElementById(id) };
}

test('outside the app the page says so and offers no monitor controls', async () => {
  const { el } = await monitorPage(undefined);
  assert.equal(el('outside').hidden, false);
  assert.equal(el('monitor-controls').hidden, true);
  assert.equal(global.window.__qmAudio, undefined);
});

test('inside the app the panel drives the native monitor and shows its events', async () => {
  const posted = [];
  const { el } = await monitorPage({ postMessage: (m) => posted.push(m) });
  assert.deepEqual(el('source').children.map((o) => o.value), ['tone', 'file:a.wav']);

  el('listen').fire('click');
  assert.deepEqual(posted.splice(0), [{ cmd: 'start', path: '/monitor' }, { cmd: 'volume', value: 0.8 }]);

  const tell = global.window.__qmAudio;
  tell({ event: 'open' });
  assert.equal(el('stream-state').textContent, 'Connected');
  assert.deepEqual(posted.splice(0), [{ cmd: 'send', text: '{"src":"tone","rate":48000,"bits":16}' }]);

  el('source').value = 'file:a.wav';
  el('bits').value = '24';
  el('bits').fire('change');
  assert.deepEqual(JSON.parse(posted.splice(0)[0].text), { src: 'file:a.wav', rate: 48000, bits: 24 });

  tell({ event: 'header', rate: 48000, bits: 24, src: 'file:a.wav' });
  assert.equal(el('stream-format').textContent, '48000 Hz, 24-bit, file:a.wav');
  tell({ event: 'header', rate: 48000, bits: 24, src: 'file:a.wav', error: 'There is no audio file called "a.wav".' });
  assert.equal(el('monitor-message').textContent, 'There is no audio file called "a.wav".');
  tell({ event: 'status', bufferMs: 120, playing: true });
  assert.equal(el('stream-state').textContent, 'Playing');
  assert.equal(el('stream-buffer').textContent, '120 ms');

  el('volume').value = '0.25';
  el('volume').listeners.input({ target: el('volume') });
  el('listen').fire('click');
  assert.deepEqual(posted.splice(0), [{ cmd: 'volume', value: 0.25 }, { cmd: 'stop' }]);
  assert.equal(el('stream-state').textContent, 'Stopped');
  assert.equal(el('listen').textContent, 'Listen');
});

test('a stream that ended stays closed while the player goes on ticking, until Listen starts another', async () => {
  const posted = [];
  const { el } = await monitorPage({ postMessage: (m) => posted.push(m) });
  el('listen').fire('click');
  const tell = global.window.__qmAudio;
  tell({ event: 'open' });
  tell({ event: 'status', bufferMs: 120, playing: true });
  posted.splice(0);

  // A server's close frame, then the failed receive: both say the stream is over.
  tell({ event: 'closed' });
  tell({ event: 'closed', error: 'The audio stream stopped.' });
  tell({ event: 'status', bufferMs: 40, playing: true });
  tell({ event: 'status', bufferMs: 0, playing: true });
  assert.equal(el('stream-state').textContent, 'Closed');
  assert.equal(el('stream-buffer').textContent, '–');
  assert.equal(el('monitor-message').textContent, 'The audio stream stopped.');
  assert.equal(el('listen').textContent, 'Listen');
  assert.equal(el('listen').attributes['aria-pressed'], 'false');
  el('bits').fire('change');
  assert.deepEqual(posted, [], 'no choice is sent on a stream that is over');

  el('listen').fire('click');
  assert.deepEqual(posted.splice(0), [{ cmd: 'start', path: '/monitor' }, { cmd: 'volume', value: 0.8 }]);
  assert.equal(el('monitor-message').textContent, '');
  tell({ event: 'status', bufferMs: 100, playing: true });
  assert.equal(el('stream-state').textContent, 'Playing');
});

test('when this device cannot play, the panel stops the stream and shows the failure as its state', async () => {
  const posted = [];
  const { el } = await monitorPage({ postMessage: (m) => posted.push(m) });
  el('listen').fire('click');
  const tell = global.window.__qmAudio;
  tell({ event: 'open' });
  tell({ event: 'header', rate: 48000, bits: 16, src: 'tone' });
  posted.splice(0);

  // The app's own failure: a header with an error and no rate.
  const failure = "This device could not start its audio: ALSA: Couldn't open audio device: No such file or directory";
  tell({ event: 'header', error: failure });
  assert.deepEqual(posted.splice(0), [{ cmd: 'stop' }]);
  // What was still on its way from the stopped stream changes nothing.
  tell({ event: 'status', bufferMs: 0, playing: false });
  tell({ event: 'header', rate: 48000, bits: 16, src: 'tone' });
  tell({ event: 'closed' });
  assert.equal(el('stream-state').textContent, 'Failed');
  assert.equal(el('stream-buffer').textContent, '–');
  assert.equal(el('monitor-message').textContent, failure);
  assert.equal(el('listen').textContent, 'Listen');
  assert.equal(el('listen').attributes['aria-pressed'], 'false');

  // Listen tries again.
  el('listen').fire('click');
  assert.deepEqual(posted.splice(0, 1), [{ cmd: 'start', path: '/monitor' }]);
  assert.equal(el('monitor-message').textContent, '');
  tell({ event: 'closed', error: 'The audio stream stopped.' });
  assert.equal(el('stream-state').textContent, 'Closed');
});
