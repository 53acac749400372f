// The wall clock the monitor paces its stream by; tests hand in a virtual one of the same shape.
'use strict';

const { performance } = require('node:perf_hooks');

const realClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

module.exports = { realClock };
