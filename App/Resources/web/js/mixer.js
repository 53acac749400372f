// Channel strips with touch faders and mutes; the state comes from /api/mixer and every change
// goes back to it, a short moment after the last touch so a fader drag is one save, not hundreds.
const saveDelayMs = 200;

function clamp01(v) {
  return Math.min(1, Math.max(0, v));
}

export class Mixer {
  constructor(container, message) {
    this.container = container;
    this.message = message;
    this.state = null;
    this.saveTimer = null;
  }

  async load() {
    try {
      const answer = await fetch('/api/mixer', { cache: 'no-store' });
      if (!answer.ok) throw new Error((await answer.json()).error);
      this.state = await answer.json();
      this.render();
    } catch (err) {
      this.message.textContent = `The mixer could not be loaded: ${err.message}`;
    }
  }

  render() {
    this.container.replaceChildren(...this.state.strips.map((strip, i) => this.stripView(strip, i)));
  }

  stripView(strip, index) {
    const view = document.createElement('div');
    view.className = 'strip';
    // A screen reader meets one group per channel, its fader and mute named by the channel; the
    // name and level shown above them are read through those.
    view.setAttribute('role', 'group');
    view.setAttribute('aria-label', strip.name);
    const name = document.createElement('div');
    name.className = 'name';
    name.setAttribute('aria-hidden', 'true');
    name.textContent = strip.name;
    const level = document.createElement('div');
    level.className = 'level';
    level.setAttribute('aria-hidden', 'true');
    const fader = document.createElement('div');
    fader.className = 'fader';
    fader.tabIndex = 0;
    fader.setAttribute('role', 'slider');
    fader.setAttribute('aria-label', `${strip.name} fader`);
    fader.setAttribute('aria-orientation', 'vertical');
    fader.setAttribute('aria-valuemin', '0');
    fader.setAttribute('aria-valuemax', '100');
    fader.innerHTML = '<div class="track"><div class="fill"></div></div><div class="thumb"></div>';
    const mute = document.createElement('button');
    mute.type = 'button';
    mute.className = 'mute';
    mute.textContent = 'Mute';
    mute.setAttribute('aria-label', `Mute ${strip.name}`);

    const show = () => {
      const percent = Math.round(strip.fader * 100);
      level.textContent = `${percent}%`;
      fader.setAttribute('aria-valuenow', String(percent));
      fader.setAttribute('aria-valuetext', `${percent}%`);
      fader.querySelector('.fill').style.height = `${percent}%`;
      fader.querySelector('.thumb').style.bottom = `calc(14px + (100% - 28px) * ${strip.fader})`;
      mute.setAttribute('aria-pressed', String(strip.mute));
      view.classList.toggle('muted', strip.mute);
    };
    const set = (changes) => {
      Object.assign(strip, changes);
      show();
      this.saveSoon();
    };

    const fromPointer = (event) => {
      const track = fader.querySelector('.track').getBoundingClientRect();
      set({ fader: clamp01((track.bottom - event.clientY) / track.height) });
    };
    fader.addEventListener('pointerdown', (event) => {
      fader.setPointerCapture(event.pointerId);
      fromPointer(event);
    });
    fader.addEventListener('pointermove', (event) => {
      if (fader.hasPointerCapture(event.pointerId)) fromPointer(event);
    });
    fader.addEventListener('keydown', (event) => {
      const steps = { ArrowUp: 0.01, ArrowRight: 0.01, ArrowDown: -0.01, ArrowLeft: -0.01, PageUp: 0.1, PageDown: -0.1 };
      if (!(event.key in steps)) return;
      event.preventDefault();
      set({ fader: clamp01(Math.round((strip.fader + steps[event.key]) * 100) / 100) });
    });
    mute.addEventListener('click', () => set({ mute: !strip.mute }));

    show();
    view.append(name, level, fader, mute);
    return view;
  }

  saveSoon() {
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.save(), saveDelayMs);
  }

  async save() {
    try {
      const answer = await fetch('/api/mixer', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(this.state),
      });
      if (!answer.ok) throw new Error((await answer.json()).error);
      this.message.textContent = '';
    } catch (err) {
      this.message.textContent = `The change was not saved: ${err.message}`;
    }
  }
}
