// Answers HTTP requests: the manifest, the mixer and sources API, and the files of the web folder.
'use strict';

const { manifestBody } = require('./manifest');
const { validateMixer, limits } = require('./mixerStore');
const { reply, replyJson, replyError, replyNotFound, replyMethodNotAllowed } = require('./reply');

class BodyTooLarge extends Error {}

function readBody(req, maxBytes) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > maxBytes) {
        req.removeAllListeners('data');
        req.resume();
        reject(new BodyTooLarge());
      } else {
        chunks.push(chunk);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function pathOf(req) {
  return req.url.split(/[?#]/, 1)[0];
}

class Routes {
  constructor({ mixer, sources, files, log }) {
    this.mixer = mixer;
    this.sources = sources;
    this.files = files;
    this.log = log;
  }

  handle(req, res) {
    this.route(req, res).catch((err) => {
      this.log(`answering ${req.method} ${req.url} failed: ${err.stack || err}`);
      if (!res.headersSent) replyError(req, res, 500, 'The server could not answer this request.');
      else res.destroy();
    });
  }

  async route(req, res) {
    const readOnly = req.method === 'GET' || req.method === 'HEAD';
    switch (pathOf(req)) {
      case '/manifest.webmanifest':
        if (!readOnly) return replyMethodNotAllowed(req, res, ['GET', 'HEAD']);
        return reply(req, res, 200, 'application/manifest+json; charset=utf-8', manifestBody);
      case '/api/mixer':
        if (readOnly) return replyJson(req, res, 200, this.mixer.state);
        if (req.method === 'PUT') return this.putMixer(req, res);
        return replyMethodNotAllowed(req, res, ['GET', 'HEAD', 'PUT']);
      case '/api/sources':
        if (!readOnly) return replyMethodNotAllowed(req, res, ['GET', 'HEAD']);
        return replyJson(req, res, 200, { sources: await this.sources.list() });
      default:
        if (pathOf(req).startsWith('/api/')) return replyNotFound(req, res);
        if (!readOnly) return replyMethodNotAllowed(req, res, ['GET', 'HEAD']);
        return this.files.serve(req, res);
    }
  }

  async putMixer(req, res) {
    let body;
    try {
      body = await readBody(req, limits.bodyBytes);
    } catch (err) {
      if (err instanceof BodyTooLarge) {
        return replyError(req, res, 413, `The mixer state is larger than ${limits.bodyBytes / 1024} KiB.`);
      }
      throw err;
    }
    let value;
    try {
      value = JSON.parse(body.toString('utf8'));
    } catch {
      return replyError(req, res, 400, 'The mixer state is not valid JSON.');
    }
    const checked = validateMixer(value);
    if (checked.error) return replyError(req, res, 400, checked.error);
    try {
      await this.mixer.save(checked.state);
    } catch (err) {
      this.log(`saving the mixer state failed: ${err.message}`);
      return replyError(req, res, 500, 'The mixer state could not be saved on this server.');
    }
    return replyJson(req, res, 200, this.mixer.state);
  }
}

module.exports = { Routes };
