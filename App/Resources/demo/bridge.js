// Inside the app the page bridge lets the demo hand over to a real desk, and the app's player
// reports through window.__qmAudio. The demo never starts a stream: there is no server to play.
(() => {
  const el = (id) => document.getElementById(id);
  const app = window.webkit?.messageHandlers?.qmApp;

  if (app) {
    el('modes').hidden = false;
    for (const [id, mode] of [['mode-direct', 'direct'], ['mode-pc', 'pc']]) {
      el(id).addEventListener('click', () => app.postMessage({ cmd: 'mode', mode }));
    }
  } else {
    el('outside').hidden = false;
  }

  const states = { open: 'Connected', closed: 'Closed', header: 'Connected' };
  window.__qmAudio = (event) => {
    if (!event || typeof event.event !== 'string') return;
    if (event.event === 'status') el('audio-state').textContent = event.playing ? 'Playing' : 'Waiting for audio…';
    else if (states[event.event]) el('audio-state').textContent = states[event.event];
    el('audio-last').textContent = event.error ? `${event.event}: ${event.error}` : event.event;
  };
})();
