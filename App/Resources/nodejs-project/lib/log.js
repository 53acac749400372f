// One line per event on the standard error stream, in the app's log style.
'use strict';

function log(line) {
  console.error(`Quillmere: ${line}`);
}

module.exports = { log };
