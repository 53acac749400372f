// Serves the files of the web folder. A request path is taken apart without normalising it, and
// anything that could name a file outside the folder (dot segments, encoded or back slashes, NUL,
// symlinks that lead out) is answered 404.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { replyNotFound } = require('./reply');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wav': 'audio/wav',
  '.ico': 'image/x-icon',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.woff2': 'font/woff2',
};

function contentTypeOf(file) {
  return contentTypes[path.extname(file).toLowerCase()] || 'application/octet-stream';
}

// The path segments of a request target, or null when it must not reach the file system.
function pathSegments(target) {
  if (!target.startsWith('/')) return null;
  const rawPath = target.split(/[?#]/, 1)[0];
  if (/%(2f|5c|00)/i.test(rawPath)) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    return null;
  }
  if (decoded.includes('\\') || decoded.includes('\0')) return null;
  const segments = decoded.split('/').filter((s) => s.length > 0);
  if (segments.some((s) => s === '.' || s === '..')) return null;
  return segments;
}

function isInside(root, file) {
  return file === root || file.startsWith(root + path.sep);
}

// The real path of a regular file inside root that the segments name, or null.
async function resolveInside(root, segments) {
  let real;
  try {
    real = await fs.promises.realpath(path.join(root, ...segments));
    if (!isInside(root, real)) return null;
    let stat = await fs.promises.stat(real);
    if (stat.isDirectory()) {
      real = await fs.promises.realpath(path.join(real, 'index.html'));
      if (!isInside(root, real)) return null;
      stat = await fs.promises.stat(real);
    }
    return stat.isFile() ? { file: real, size: stat.size } : null;
  } catch {
    return null;
  }
}

class StaticFiles {
  constructor(root, log) {
    this.log = log;
    this.root = null;
    try {
      this.root = fs.realpathSync(root);
    } catch (err) {
      log(`the web folder ${root} cannot be read (${err.code || err.message}); pages will not be found`);
    }
  }

  async serve(req, res) {
    const segments = pathSegments(req.url);
    const found = this.root && segments && (await resolveInside(this.root, segments));
    if (!found) return replyNotFound(req, res);
    res.writeHead(200, {
      'Content-Type': contentTypeOf(found.file),
      'Content-Length': found.size,
      'Cache-Control': 'no-cache',
    });
    if (req.method === 'HEAD') return res.end();
    const stream = fs.createReadStream(found.file);
    stream.on('error', (err) => {
      this.log(`reading ${found.file} failed: ${err.message}`);
      res.destroy();
    });
    stream.pipe(res);
  }
}

module.exports = { StaticFiles, pathSegments, contentTypeOf };
