'use strict';
// A JSON-RPC 2.0 server over HTTP POST on the loopback interface, for simulated chain nodes.
// Handlers map a method name to a function (params, request) returning the result or throwing
// an RpcError; every request is recorded in `calls` so that tests can inspect what was asked.

const http = require('node:http');

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function startJsonRpcServer(handlers, { port = 0, host = '127.0.0.1', name = 'rpc' } = {}) {
  const calls = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let id = null;
      let reply;
      try {
        if (req.method !== 'POST') throw new RpcError(-32600, `${name}: POST only`);
        const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        id = body.id ?? null;
        calls.push({ method: body.method, params: body.params });
        const handler = handlers[body.method];
        if (!handler) throw new RpcError(-32601, `method not found: ${body.method}`);
        reply = { jsonrpc: '2.0', id, result: handler(body.params, req) };
      } catch (err) {
        const code = err instanceof RpcError ? err.code : -32603;
        reply = { jsonrpc: '2.0', id, error: { code, message: err.message } };
      }
      const text = JSON.stringify(reply);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const addr = server.address();
      resolve({
        url: `http://${host}:${addr.port}/`,
        port: addr.port,
        calls,
        close: () => new Promise((done) => server.close(() => done())),
        server,
      });
    });
  });
}

module.exports = { RpcError, startJsonRpcServer };
