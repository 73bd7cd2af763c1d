'use strict';
// A scripted Solana node: a current slot that can advance, the bridge program's transactions
// whose logs carry lock events ("Program data: " + Base64), the program's configuration
// account, and SPL token accounts owned by the program whose balances add up to the total
// locked. It answers the five methods the watcher's Solana source calls (getSlot,
// getSignaturesForAddress, getTransaction, getAccountInfo, getTokenAccountsByOwner) and the
// sim_* steering methods of the OP_NET node.

const crypto = require('node:crypto');
const { RpcError, startJsonRpcServer } = require('./jsonrpc-server');
const { steeringHandlers } = require('./steering');

const SOLANA_CHAIN_ID = 0x536f6c4d;
const SPL_TOKEN_PROGRAM = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
const LOCK_EVENT_TAG = Buffer.from('65c42b6f39483e09', 'hex');
const U64_MAX = (1n << 64n) - 1n;
// Two mints, so the backing is a sum across them.
const MINTS = ['EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB'];

const B58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function base58(bytes) {
  let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
  let out = '';
  while (n > 0n) {
    out = B58[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

// A deterministic base58 value of the given byte length (64 for a signature, 32 for a key).
function fakeBase58(seed, length) {
  const out = Buffer.alloc(length);
  for (let i = 0; i * 32 < length; i++) {
    crypto.createHash('sha256').update(`${seed}/${i}`).digest().copy(out, i * 32);
  }
  out[0] |= 1;
  return base58(out);
}

function u64le(value, what) {
  const n = BigInt(value);
  if (n < 0n || n > U64_MAX) throw new RangeError(`${what} does not fit 64 bits: ${value}`);
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(n);
  return b;
}

function recipientBytes(address) {
  const hex = address.toLowerCase().replace(/^0x/, '');
  if (!/^[0-9a-f]{40}$/.test(hex)) throw new RangeError(`not a 20-byte address: ${address}`);
  return Buffer.from(hex, 'hex');
}

// The 152-byte lock event: tag, program-side fields, nonce at 24, recipient at 84, amount at 120.
function lockEvent({ nonce, recipient, amount }) {
  const b = Buffer.alloc(152);
  LOCK_EVENT_TAG.copy(b, 0);
  crypto.createHash('sha256').update(`config/${nonce}`).digest().copy(b, 8, 0, 16);
  u64le(nonce, 'nonce').copy(b, 24);
  crypto.createHash('sha256').update(`depositor/${nonce}`).digest().copy(b, 32);
  crypto.createHash('sha256').update(`mint/${nonce}`).digest().copy(b, 64, 0, 20);
  recipientBytes(recipient).copy(b, 84);
  u64le(amount, 'amount').copy(b, 120);
  b.writeBigInt64LE(1718000000n, 128);
  return b;
}

function wantCommitment(opts, method) {
  if (!opts || opts.commitment !== 'confirmed') {
    throw new RpcError(-32602, `${method}: the sim serves "confirmed" commitment only`);
  }
}

class SolanaChain {
  // programID: the bridge program the node serves (compared exactly).
  constructor({ programID, head = 0, totalLocked = 0n } = {}) {
    if (!programID) throw new Error('SolanaChain needs a program id');
    this.programID = programID;
    this.head = head;
    this.totalLocked = BigInt(totalLocked);
    this.txs = []; // in slot order: { slot, signature, logs }
    this.payer = fakeBase58('payer', 32);
  }

  // deposit: { block (the slot), nonce, recipient, amount }. Each deposit is a transaction of
  // its own. Returns its signature.
  addDeposit({ block, slot, nonce, recipient, amount }) {
    const at = Number(slot ?? block);
    const signature = fakeBase58(`tx/${at}/${nonce}`, 64);
    const p = this.programID;
    const logs = [
      `Program ComputeBudget111111111111111111111111111111 invoke [1]`,
      `Program ComputeBudget111111111111111111111111111111 success`,
      `Program ${p} invoke [1]`,
      'Program log: Instruction: Lock',
      `Program ${SPL_TOKEN_PROGRAM} invoke [2]`,
      'Program log: Instruction: Transfer',
      `Program ${SPL_TOKEN_PROGRAM} consumed 4645 of 181234 compute units`,
      `Program ${SPL_TOKEN_PROGRAM} success`,
      'Program data: ' + lockEvent({ nonce, recipient, amount }).toString('base64'),
      `Program ${p} consumed 23456 of 200000 compute units`,
      `Program ${p} success`,
    ];
    this.txs.push({ slot: at, signature, logs });
    this.txs.sort((a, b) => a.slot - b.slot);
    return signature;
  }

  setHead(n) {
    this.head = Number(n);
  }

  advance(k = 1) {
    this.head += Number(k);
  }

  context() {
    return { apiVersion: '1.18.22', slot: this.head };
  }

  transaction(tx) {
    return {
      blockTime: 1718000000 + tx.slot,
      meta: {
        computeUnitsConsumed: 23456,
        err: null,
        fee: 5000,
        innerInstructions: [],
        loadedAddresses: { readonly: [], writable: [] },
        logMessages: tx.logs,
        postBalances: [999995000, 1141440, 1],
        postTokenBalances: [],
        preBalances: [1000000000, 1141440, 1],
        preTokenBalances: [],
        rewards: [],
        status: { Ok: null },
      },
      slot: tx.slot,
      transaction: {
        message: {
          accountKeys: [this.payer, this.programID, SPL_TOKEN_PROGRAM],
          header: { numReadonlySignedAccounts: 0, numReadonlyUnsignedAccounts: 2, numRequiredSignatures: 1 },
          instructions: [{ accounts: [0], data: '3Bxs4h24hBtQy9rw', programIdIndex: 1, stackHeight: null }],
          recentBlockhash: fakeBase58(`blockhash/${tx.slot}`, 32),
        },
        signatures: [tx.signature],
      },
      version: 'legacy',
    };
  }

  // The token accounts of the program, one per mint, splitting the total between them.
  tokenAccounts() {
    const first = this.totalLocked / 3n;
    const amounts = [first, this.totalLocked - first];
    return amounts.map((amount, i) => ({
      pubkey: fakeBase58(`vault/${i}`, 32),
      account: {
        data: {
          parsed: {
            info: {
              isNative: false,
              mint: MINTS[i],
              owner: this.programID,
              state: 'initialized',
              tokenAmount: { amount: amount.toString(), decimals: 6, uiAmount: null, uiAmountString: '' },
            },
            type: 'account',
          },
          program: 'spl-token',
          space: 165,
        },
        executable: false,
        lamports: 2039280,
        owner: SPL_TOKEN_PROGRAM,
        rentEpoch: 18446744073709551615,
        space: 165,
      },
    }));
  }

  handlers() {
    return {
      getSlot: (params) => {
        wantCommitment(params?.[0], 'getSlot');
        return this.head;
      },
      getSignaturesForAddress: (params) => {
        const [address, opts] = params ?? [];
        wantCommitment(opts, 'getSignaturesForAddress');
        const min = opts?.minContext?.slot;
        if (min !== undefined && min > this.head) {
          throw new RpcError(-32016, 'Minimum context slot has not been reached');
        }
        if (address !== this.programID) return [];
        // Newest first, as a node lists them; only what the node has seen so far.
        return this.txs
          .filter((t) => t.slot <= this.head)
          .reverse()
          .map((t) => ({
            blockTime: 1718000000 + t.slot,
            confirmationStatus: 'confirmed',
            err: null,
            memo: null,
            signature: t.signature,
            slot: t.slot,
          }));
      },
      getTransaction: (params) => {
        const [signature, opts] = params ?? [];
        wantCommitment(opts, 'getTransaction');
        if (opts.maxSupportedTransactionVersion !== 0) {
          throw new RpcError(-32015, 'Transaction version (0) is not supported by the requesting client.');
        }
        const tx = this.txs.find((t) => t.signature === signature && t.slot <= this.head);
        return tx ? this.transaction(tx) : null;
      },
      getAccountInfo: (params) => {
        const [address, opts] = params ?? [];
        wantCommitment(opts, 'getAccountInfo');
        if (address !== this.programID) return { context: this.context(), value: null };
        const config = Buffer.alloc(36);
        crypto.createHash('sha256').update('bridge-config').digest().copy(config);
        return {
          context: this.context(),
          value: {
            data: [config.toString('base64'), 'base64'],
            executable: false,
            lamports: 1141440,
            owner: this.programID,
            rentEpoch: 18446744073709551615,
            space: config.length,
          },
        };
      },
      getTokenAccountsByOwner: (params) => {
        const [owner, filter, opts] = params ?? [];
        if (filter?.programId !== SPL_TOKEN_PROGRAM) throw new RpcError(-32602, 'Invalid param: unrecognized Token program id');
        if (opts?.encoding !== 'jsonParsed') throw new RpcError(-32602, 'the sim serves jsonParsed only');
        return { context: this.context(), value: owner === this.programID ? this.tokenAccounts() : [] };
      },
      ...steeringHandlers(this),
    };
  }
}

// Starts a node for chain on the loopback interface; port 0 picks a free one.
async function startSolanaSim(chain, { port = 0 } = {}) {
  const server = await startJsonRpcServer(chain.handlers(), { port, name: 'solana-sim' });
  return { ...server, chain };
}

module.exports = { SOLANA_CHAIN_ID, SPL_TOKEN_PROGRAM, SolanaChain, startSolanaSim, lockEvent, fakeBase58 };
