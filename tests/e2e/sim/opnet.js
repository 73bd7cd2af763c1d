'use strict';
// A scripted OP_NET node: a chain head that can advance, lock logs of one bridge contract at
// given blocks, and the bridge's total locked amount. It answers the three methods the
// watcher's OP_NET source calls (opnet_blockNumber, opnet_getLogs, opnet_call) and a few
// sim_* methods that let another process steer it (see cli.js).

const { RpcError, startJsonRpcServer } = require('./jsonrpc-server');
const { steeringHandlers } = require('./steering');

const LOCK_TOPIC = '0x6c6f636b' + '0'.repeat(56);
const TOTAL_LOCKED_SELECTOR = '0xaf29611e';
const OPNET_CHAIN_ID = 0x4f50514f;

function word(value) {
  const n = BigInt(value);
  if (n < 0n || n >= 1n << 256n) throw new RangeError(`word out of range: ${value}`);
  return n.toString(16).padStart(64, '0');
}

function addressWord(address) {
  const hex = address.toLowerCase().replace(/^0x/, '');
  if (!/^[0-9a-f]{40}$/.test(hex)) throw new RangeError(`not a 20-byte address: ${address}`);
  return hex.padStart(64, '0');
}

function parseBlock(value, what) {
  if (typeof value !== 'string' || !/^0x[0-9a-f]+$/.test(value)) {
    throw new RpcError(-32602, `${what} must be a 0x-prefixed lower-case hex block number`);
  }
  return Number.parseInt(value.slice(2), 16);
}

class OpnetChain {
  // bridge: the bridge contract address the node serves logs for (compared exactly).
  constructor({ bridge, head = 0, totalLocked = 0n, heightAsString = false } = {}) {
    if (!bridge) throw new Error('OpnetChain needs a bridge address');
    this.bridge = bridge;
    this.head = head;
    this.totalLocked = BigInt(totalLocked);
    this.heightAsString = heightAsString;
    this.deposits = [];
  }

  // deposit: { block, nonce, recipient, amount, txHash? }. Returns the log's transaction hash.
  addDeposit({ block, nonce, recipient, amount, txHash }) {
    const hash = txHash ?? '0x' + word(BigInt(block) * 1000003n + BigInt(nonce));
    const data =
      '0x' + word(0) + word(0) + word(nonce) + addressWord(recipient) + word(amount);
    this.deposits.push({ block: Number(block), nonce: BigInt(nonce), recipient, amount: BigInt(amount), txHash: hash, data });
    return hash;
  }

  setHead(n) {
    this.head = Number(n);
  }

  advance(k = 1) {
    this.head += Number(k);
  }

  logsAt(block) {
    return this.deposits
      .filter((d) => d.block === block)
      .map((d) => ({ transactionHash: d.txHash, topics: [LOCK_TOPIC], data: d.data }));
  }

  handlers() {
    return {
      opnet_blockNumber: () => (this.heightAsString ? '0x' + this.head.toString(16) : this.head),
      opnet_getLogs: (params) => {
        const filter = Array.isArray(params) ? params[0] : undefined;
        if (!filter || typeof filter !== 'object') throw new RpcError(-32602, 'expected one filter object');
        const from = parseBlock(filter.fromBlock, 'fromBlock');
        const to = parseBlock(filter.toBlock, 'toBlock');
        const topics = filter.topics;
        if (!Array.isArray(topics) || !Array.isArray(topics[0]) || topics[0][0] !== LOCK_TOPIC) {
          return [];
        }
        if (filter.address !== this.bridge) return [];
        const logs = [];
        for (let b = from; b <= Math.min(to, this.head); b++) logs.push(...this.logsAt(b));
        return logs;
      },
      opnet_call: (params) => {
        const call = Array.isArray(params) ? params[0] : undefined;
        if (!call || call.to !== this.bridge) throw new RpcError(-32000, 'unknown contract');
        if (call.data !== TOTAL_LOCKED_SELECTOR) throw new RpcError(-32000, 'unknown method');
        return '0x' + word(this.totalLocked);
      },
      ...steeringHandlers(this),
    };
  }
}

// Starts a node for chain on the loopback interface; port 0 picks a free one.
async function startOpnetSim(chain, { port = 0 } = {}) {
  const server = await startJsonRpcServer(chain.handlers(), { port, name: 'opnet-sim' });
  return { ...server, chain };
}

module.exports = { LOCK_TOPIC, OPNET_CHAIN_ID, OpnetChain, startOpnetSim, word, addressWord };
