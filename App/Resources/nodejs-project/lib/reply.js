// Small answers shared by the routes: JSON bodies, plain-language errors, 404 and 405.
'use strict';

function reply(req, res, status, type, body, headers = {}) {
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': body.length,
    'Cache-Control': 'no-cache',
    ...headers,
  });
  res.end(req.method === 'HEAD' ? undefined : body);
}

function replyJson(req, res, status, value) {
  reply(req, res, status, 'application/json; charset=utf-8', Buffer.from(JSON.stringify(value) + '\n'));
}

function replyError(req, res, status, message) {
  replyJson(req, res, status, { error: message });
}

function replyNotFound(req, res) {
  replyError(req, res, 404, 'There is nothing at this address.');
}

function replyMethodNotAllowed(req, res, allowed) {
  res.setHeader('Allow', allowed.join(', '));
  replyError(req, res, 405, `This address answers only ${allowed.join(' and ')}.`);
}

module.exports = { reply, replyJson, replyError, replyNotFound, replyMethodNotAllowed };
