// The mixing page: the mixer surface, the monitor panel and, inside the app, the mode switch.
import { Mixer } from './mixer.js';
import { Monitor } from './monitor.js';

const handlers = window.webkit?.messageHandlers;

new Mixer(document.getElementById('strips'), document.getElementById('mixer-message')).load();
new Monitor(document, handlers?.qmAudio).init();

if (handlers?.qmApp) {
  const modes = document.getElementById('modes');
  modes.hidden = false;
  modes.addEventListener('click', (event) => {
    const mode = event.target.closest('button')?.dataset.mode;
    if (mode) handlers.qmApp.postMessage({ cmd: 'mode', mode });
  });
}
