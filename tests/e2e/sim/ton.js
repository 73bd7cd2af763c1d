'use strict';
// A scripted TON HTTP API: the bridge contract's transactions by logical time, deposits as
// external outgoing messages whose body is a bag of cells wrapping a "DEP1" payload, and the
// contract's get-method get_total_locked. It answers the two GET requests the watcher's TON
// source makes (/getTransactions, /runGetMethod) and a few steering paths:
//
//   GET /sim/setHead?lt=N   GET /sim/advance?by=N   GET /sim/setTotalLocked?value=N
//
// The head is the logical time of the contract's newest transaction: a plain transaction
// without deposits sits there, so the watcher's position follows the head.

const crypto = require('node:crypto');
const http = require('node:http');

const TON_CHAIN_ID = 0x544f4f4f;
const LIMIT_MAX = 100;
const U64_MAX = (1n << 64n) - 1n;

function u64be(value, what) {
  const n = BigInt(value);
  if (n < 0n || n > U64_MAX) throw new RangeError(`${what} does not fit 64 bits: ${value}`);
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(n);
  return b;
}

function recipientBytes(address) {
  const hex = address.toLowerCase().replace(/^0x/, '');
  if (!/^[0-9a-f]{40}$/.test(hex)) throw new RangeError(`not a 20-byte address: ${address}`);
  return Buffer.from(hex, 'hex');
}

// The 60-byte deposit payload: "DEP1", query id, nonce at 12, recipient at 32, amount at 52.
function depositPayload({ nonce, recipient, amount }) {
  const b = Buffer.alloc(60);
  b.write('DEP1', 0, 'ascii');
  b.writeBigUInt64BE(BigInt(nonce) * 7919n, 4);
  u64be(nonce, 'nonce').copy(b, 12);
  crypto.createHash('sha256').update(`sender/${nonce}`).digest().copy(b, 20, 0, 12);
  recipientBytes(recipient).copy(b, 32);
  u64be(amount, 'amount').copy(b, 52);
  return b;
}

// The payload behind a bag-of-cells header with one size byte (header of 10 bytes).
function wrapInBagOfCells(payload) {
  return Buffer.concat([Buffer.from('b5ee9c7201', 'hex'), Buffer.from([1, 1, 0, 0, 0]), payload]);
}

function txHash(seed) {
  return crypto.createHash('sha256').update(seed).digest().toString('base64');
}

class TonChain {
  // contract: the bridge contract address the API serves (compared exactly).
  constructor({ contract, head = 0, totalLocked = 0n } = {}) {
    if (!contract) throw new Error('TonChain needs a contract address');
    this.contract = contract;
    this.head = Number(head);
    this.totalLocked = BigInt(totalLocked);
    this.txs = new Map(); // lt -> { lt, hash, outs: [payload] }
  }

  // deposit: { block (the logical time), nonce, recipient, amount, txHash? }. Deposits at one
  // logical time share one transaction. Returns the transaction hash.
  addDeposit({ block, lt, nonce, recipient, amount }) {
    const at = Number(lt ?? block);
    let tx = this.txs.get(at);
    if (!tx) {
      tx = { lt: at, hash: txHash(`tx/${at}`), outs: [] };
      this.txs.set(at, tx);
    }
    tx.outs.push(depositPayload({ nonce, recipient, amount }));
    return tx.hash;
  }

  setHead(n) {
    this.head = Number(n);
  }

  advance(k = 1) {
    this.head += Number(k);
  }

  message(type, body) {
    return {
      '@type': 'raw.message',
      source: this.contract,
      destination: '',
      value: '0',
      fwd_fee: '0',
      ihr_fee: '0',
      created_lt: '0',
      body_hash: crypto.createHash('sha256').update(body).digest().toString('base64'),
      msg_type: type,
      body: body.toString('base64'),
      message: '',
    };
  }

  transaction(lt, hash, outs) {
    return {
      '@type': 'raw.transaction',
      utime: 1718000000 + lt,
      data: 'te6cckEBAgEAqgAB',
      lt,
      hash,
      fee: '1023471',
      storage_fee: '171',
      other_fee: '1023300',
      in_msg: { '@type': 'raw.message', source: 'EQCD39VS5jcptHL8vMjEXrzGaRcCVYto7HUn4bpAOg8xqB2N', msg_type: 'int_msg', body: '' },
      out_msgs: outs,
    };
  }

  // Newest first, at most limit, as far as the head.
  transactions(limit) {
    const list = [...this.txs.values()]
      .filter((t) => t.lt <= this.head)
      .map((t) => this.transaction(t.lt, t.hash, t.outs.map((p) => this.message('ext_out_msg', wrapInBagOfCells(p)))));
    if (!this.txs.has(this.head)) {
      list.push(this.transaction(this.head, txHash(`tick/${this.head}`), [this.message('int_msg', Buffer.from('te6cc', 'ascii'))]));
    }
    list.sort((a, b) => b.lt - a.lt);
    return list.slice(0, limit);
  }

  answer(url) {
    const q = url.searchParams;
    switch (url.pathname) {
      case '/getTransactions': {
        if (q.get('address') !== this.contract) return [416, { ok: false, error: 'Incorrect address', code: 416 }];
        const limit = Number(q.get('limit') ?? '10');
        if (!(limit >= 1 && limit <= LIMIT_MAX)) return [416, { ok: false, error: 'limit out of range', code: 416 }];
        // The lt parameter without a hash names no starting transaction: the newest are listed.
        return [200, { ok: true, result: this.transactions(limit) }];
      }
      case '/runGetMethod': {
        if (q.get('address') !== this.contract) return [416, { ok: false, error: 'Incorrect address', code: 416 }];
        if (q.get('method') !== 'get_total_locked') {
          return [200, { ok: true, result: { '@type': 'smc.runResult', gas_used: 0, stack: [], exit_code: 11 } }];
        }
        return [
          200,
          {
            ok: true,
            result: {
              '@type': 'smc.runResult',
              gas_used: 1234,
              stack: [{ type: 'num', value: '0x' + this.totalLocked.toString(16) }],
              exit_code: 0,
            },
          },
        ];
      }
      case '/sim/setHead':
        this.setHead(q.get('lt'));
        return [200, { ok: true, result: this.head }];
      case '/sim/advance':
        this.advance(q.get('by') ?? 1);
        return [200, { ok: true, result: this.head }];
      case '/sim/setTotalLocked':
        this.totalLocked = BigInt(q.get('value'));
        return [200, { ok: true, result: this.totalLocked.toString() }];
      default:
        return [404, { ok: false, error: 'Not Found', code: 404 }];
    }
  }
}

// Starts the API for chain on the loopback interface; port 0 picks a free one. Every request
// is recorded in `calls` as { method, path, query, headers }.
function startTonSim(chain, { port = 0, host = '127.0.0.1' } = {}) {
  const calls = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, `http://${host}`);
    calls.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
    let status;
    let body;
    if (req.method !== 'GET') {
      [status, body] = [405, { ok: false, error: 'Method Not Allowed', code: 405 }];
    } else {
      try {
        [status, body] = chain.answer(url);
      } catch (err) {
        [status, body] = [500, { ok: false, error: err.message, code: 500 }];
      }
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
    req.resume();
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const addr = server.address();
      resolve({
        url: `http://${host}:${addr.port}`,
        port: addr.port,
        calls,
        chain,
        close: () => new Promise((done) => server.close(() => done())),
        server,
      });
    });
  });
}

module.exports = { TON_CHAIN_ID, TonChain, startTonSim, depositPayload, wrapInBagOfCells };
