// The pretend desk: strips whose faders and mutes are kept in localStorage, and meters fed by a
// made-up band playing at 120 beats a minute, so the page moves as a live desk would.
(() => {
  const storageKey = 'qmDemoDesk';
  const beat = 0.5;
  const unity = 0.75;

  const clamp01 = (v) => Math.min(1, Math.max(0, v));
  const hit = (t, every, offset, decay) => {
    const since = (((t - offset) % every) + every) % every;
    return Math.exp(-since / decay);
  };
  const wobble = (t, speed) => 0.5 + 0.5 * Math.sin(t * speed) * Math.sin(t * speed * 0.37 + 1);
  // Singers breathe: the voice rests for part of every four-bar phrase.
  const phrase = (t, offset) => (((t + offset) % (beat * 16)) < beat * 12 ? 1 : 0.05);

  const band = [
    { name: 'Kick', signal: (t) => 0.95 * hit(t, beat, 0, 0.08) },
    { name: 'Snare', signal: (t) => 0.9 * hit(t, beat * 2, beat, 0.1) },
    { name: 'Hi-hat', signal: (t) => 0.55 * hit(t, beat / 2, 0, 0.04) },
    { name: 'Bass', signal: (t) => 0.55 + 0.3 * hit(t, beat, 0, 0.25) },
    { name: 'Guitar', signal: (t) => 0.45 + 0.35 * wobble(t, 3.1) },
    { name: 'Keys', signal: (t) => 0.35 + 0.3 * wobble(t, 1.7) },
    { name: 'Vox 1', signal: (t) => phrase(t, 0) * (0.5 + 0.45 * wobble(t, 5.3)) },
    { name: 'Vox 2', signal: (t) => phrase(t, beat * 6) * (0.4 + 0.4 * wobble(t, 4.1)) },
  ];
  const defaults = () => band.map(() => ({ fader: unity, mute: false }));

  // A broken or foreign stored value must not break the page: each strip falls back on its own.
  function restore(text) {
    let saved = null;
    try {
      saved = JSON.parse(text);
    } catch {
      saved = null;
    }
    return defaults().map((strip, i) => {
      const s = Array.isArray(saved) ? saved[i] : null;
      if (!s || typeof s.fader !== 'number' || !Number.isFinite(s.fader) || typeof s.mute !== 'boolean') return strip;
      return { fader: clamp01(s.fader), mute: s.mute };
    });
  }

  // Storage can be missing or refused for file pages; then the desk simply forgets on reload.
  const storage = (() => {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  })();
  const load = () => {
    try {
      return restore(storage && storage.getItem(storageKey));
    } catch {
      return defaults();
    }
  };
  const save = (state) => {
    try {
      if (storage) storage.setItem(storageKey, JSON.stringify(state));
    } catch {
      // A full or refused store only costs the memory of the faders.
    }
  };

  const state = load();
  const views = [];

  function stripView(index) {
    const strip = state[index];
    const name = band[index].name;
    const view = document.createElement('div');
    view.className = 'strip';
    // A screen reader meets one group per channel, its fader and mute named by the channel; the
    // name and level shown above them are read through those.
    view.setAttribute('role', 'group');
    view.setAttribute('aria-label', name);
    view.innerHTML =
      '<div class="name" aria-hidden="true"></div><div class="level" aria-hidden="true"></div>' +
      '<div class="body"><div class="meter" aria-hidden="true"><div class="cover"></div><div class="peak"></div></div>' +
      '<div class="fader" tabindex="0" role="slider" aria-orientation="vertical" aria-valuemin="0" aria-valuemax="100">' +
      '<div class="track"><div class="fill"></div></div><div class="thumb"></div></div></div>' +
      '<button type="button" class="mute">Mute</button>';
    const part = (selector) => view.querySelector(selector);
    part('.name').textContent = name;
    part('.fader').setAttribute('aria-label', `${name} fader`);
    part('.mute').setAttribute('aria-label', `Mute ${name}`);
    const fader = part('.fader');
    const mute = part('.mute');

    const show = () => {
      const percent = Math.round(strip.fader * 100);
      part('.level').textContent = `${percent}%`;
      fader.setAttribute('aria-valuenow', String(percent));
      fader.setAttribute('aria-valuetext', `${percent}%`);
      part('.fill').style.height = `${percent}%`;
      part('.thumb').style.bottom = `calc(14px + (100% - 28px) * ${strip.fader})`;
      mute.setAttribute('aria-pressed', String(strip.mute));
      view.classList.toggle('muted', strip.mute);
    };
    const set = (changes) => {
      Object.assign(strip, changes);
      show();
      save(state);
    };

    const fromPointer = (event) => {
      const track = part('.track').getBoundingClientRect();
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
    views.push({ show, cover: part('.cover'), peak: part('.peak'), level: 0, held: 0, heldAt: 0 });
    return view;
  }

  // The meter shows the signal after the fader, with unity gain three quarters of the way up;
  // it falls back slowly and keeps its peak for a second, as desk meters do.
  function animate(now) {
    const t = now / 1000;
    views.forEach((v, i) => {
      const strip = state[i];
      const target = strip.mute ? 0 : clamp01(band[i].signal(t) * (strip.fader / unity) * 0.85);
      v.level = Math.max(target, v.level - 0.025);
      if (v.level >= v.held || t - v.heldAt > 1) {
        v.held = v.level;
        v.heldAt = t;
      }
      v.cover.style.height = `${(1 - v.level) * 100}%`;
      v.peak.style.bottom = `${v.held * 100}%`;
      v.peak.style.opacity = v.held > 0.02 ? '1' : '0';
    });
    requestAnimationFrame(animate);
  }

  const strips = document.getElementById('strips');
  strips.replaceChildren(...band.map((_, i) => stripView(i)));
  if (!storage) document.getElementById('desk-message').textContent = 'This browser keeps no memory for the page: the faders reset on reload.';
  document.getElementById('reset').addEventListener('click', () => {
    defaults().forEach((d, i) => Object.assign(state[i], d));
    views.forEach((v) => v.show());
    save(state);
  });
  requestAnimationFrame(animate);
})();
