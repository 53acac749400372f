// The monitor panel. The app's native player does the listening: the page starts and stops it
// through the qmAudio bridge and hears back from it through window.__qmAudio.
export class Monitor {
  constructor(doc, bridge) {
    this.doc = doc;
    this.bridge = bridge;
    this.listening = false;
    // This device's player could not start for the stream now ended.
    this.failed = false;
    this.el = (id) => doc.getElementById(id);
  }

  init() {
    if (!this.bridge) {
      this.el('outside').hidden = false;
      this.el('monitor-controls').hidden = true;
      return;
    }
    window.__qmAudio = (event) => this.onEvent(event);
    this.el('listen').addEventListener('click', () => (this.listening ? this.stop() : this.start()));
    this.el('volume').addEventListener('input', (e) => this.post({ cmd: 'volume', value: Number(e.target.value) }));
    for (const id of ['source', 'rate', 'bits']) this.el(id).addEventListener('change', () => this.sendChoice());
    this.loadSources();
  }

  post(message) {
    this.bridge.postMessage(message);
  }

  start() {
    this.listening = true;
    this.failed = false;
    this.el('listen').textContent = 'Stop';
    this.el('listen').setAttribute('aria-pressed', 'true');
    this.el('monitor-message').textContent = '';
    this.post({ cmd: 'start', path: '/monitor' });
    this.post({ cmd: 'volume', value: Number(this.el('volume').value) });
  }

  stop() {
    this.post({ cmd: 'stop' });
    this.ended('Stopped');
  }

  // The panel stops listening: the next press starts a new stream, and the status ticks that
  // the app goes on sending until then no longer change what it shows.
  ended(state) {
    this.listening = false;
    this.el('listen').textContent = 'Listen';
    this.el('listen').setAttribute('aria-pressed', 'false');
    this.el('stream-state').textContent = state;
    this.el('stream-buffer').textContent = '–';
  }

  sendChoice() {
    if (!this.listening) return;
    const choice = { src: this.el('source').value, rate: Number(this.el('rate').value), bits: Number(this.el('bits').value) };
    this.post({ cmd: 'send', text: JSON.stringify(choice) });
  }

  async loadSources() {
    try {
      const answer = await fetch('/api/sources', { cache: 'no-store' });
      const { sources } = await answer.json();
      const picker = this.el('source');
      picker.replaceChildren(
        ...sources.map((s) => {
          const option = this.doc.createElement('option');
          option.value = s.id;
          option.textContent = s.name;
          return option;
        }),
      );
    } catch (err) {
      this.el('monitor-message').textContent = `The list of sources could not be loaded: ${err.message}`;
    }
  }

  onEvent(event) {
    switch (event.event) {
      case 'open':
        this.el('stream-state').textContent = 'Connected';
        this.sendChoice();
        break;
      case 'closed':
        // After a failure of the player, the failure is what the panel shows.
        if (this.failed) break;
        // The app never reconnects by itself, so the stream is over even though its player
        // still reports "playing" until it is stopped.
        this.ended('Closed');
        if (event.error) this.el('monitor-message').textContent = event.error;
        break;
      case 'header':
        // Still on its way from a stream the panel has stopped.
        if (!this.listening) break;
        if (event.rate === undefined && event.error) {
          // The app's own player could not start (a server's header always brings its rate):
          // nothing of this stream can be heard, so it is stopped, and the panel says why
          // until Listen tries again.
          this.post({ cmd: 'stop' });
          this.ended('Failed');
          this.failed = true;
          this.el('monitor-message').textContent = event.error;
          break;
        }
        if (event.rate !== undefined) {
          const src = event.src ? `, ${event.src}` : '';
          this.el('stream-format').textContent = `${event.rate} Hz, ${event.bits}-bit${src}`;
        }
        this.el('monitor-message').textContent = event.error || '';
        break;
      case 'status':
        if (!this.listening) break;
        this.el('stream-state').textContent = event.playing ? 'Playing' : 'Waiting for audio…';
        this.el('stream-buffer').textContent = `${event.bufferMs} ms`;
        break;
    }
  }
}
