'use strict';
// The three simulated source chains behind one shape, so a driver can run the same scenario
// against each plugin:
//
//   const source = await startSource('solana', { head, totalLocked, deposits });
//   source.name, source.chainID, source.url, source.addr, source.setHead(n), await source.close()
//
// Deposits are { block, nonce, recipient, amount, txHash? }, block being the position in the
// chain's own unit (block number, slot, logical time).

const { OPNET_CHAIN_ID, OpnetChain, startOpnetSim } = require('./sim/opnet');
const { SOLANA_CHAIN_ID, SolanaChain, startSolanaSim } = require('./sim/solana');
const { TON_CHAIN_ID, TonChain, startTonSim } = require('./sim/ton');

const U64_MAX = (1n << 64n) - 1n;

const CHAINS = {
  opnet: {
    chainID: OPNET_CHAIN_ID,
    amountBits: 256,
    inOrder: true,
    make: (o) => new OpnetChain({ bridge: 'opnet-bridge-e2e', ...o }),
    start: startOpnetSim,
    addr: (c) => c.bridge,
  },
  solana: {
    chainID: SOLANA_CHAIN_ID,
    amountBits: 64,
    inOrder: false,
    make: (o) => new SolanaChain({ programID: 'BrdgE2e7xgZt3qXkL8c7u8mVfR2JrYkN1pQ9sT4aHvC6', ...o }),
    start: startSolanaSim,
    addr: (c) => c.programID,
  },
  ton: {
    chainID: TON_CHAIN_ID,
    amountBits: 64,
    inOrder: false,
    make: (o) => new TonChain({ contract: 'EQBvW8Z5huBkMJYdnfAEM5JqTNkuWX3diqYENkWsIL0XggGG', ...o }),
    start: startTonSim,
    addr: (c) => c.contract,
  },
};

const SOURCE_NAMES = Object.keys(CHAINS);

function chainOf(name) {
  const c = CHAINS[name];
  if (!c) throw new Error(`unknown source chain ${name} (have: ${SOURCE_NAMES.join(', ')})`);
  return c;
}

function chainIDOf(name) {
  return chainOf(name).chainID;
}

// True when the chain's plugin reports deposits oldest first (OP_NET reads block by block;
// the Solana node and the TON API list the newest transactions first).
function listsInOrder(name) {
  return chainOf(name).inOrder;
}

// The deposits as the chain can carry them: an amount wider than the chain's 64-bit field
// becomes the largest 64-bit amount.
function fitDeposits(name, deposits) {
  const c = chainOf(name);
  if (c.amountBits >= 256) return deposits;
  return deposits.map((d) => ({ ...d, amount: d.amount > U64_MAX ? U64_MAX : d.amount }));
}

async function startSource(name, { head = 0, totalLocked = 0n, deposits = [] } = {}) {
  const c = chainOf(name);
  const chain = c.make({ head, totalLocked });
  for (const d of fitDeposits(name, deposits)) chain.addDeposit(d);
  const sim = await c.start(chain);
  return {
    name,
    chainID: c.chainID,
    url: sim.url,
    addr: c.addr(chain),
    chain,
    calls: sim.calls,
    setHead: (n) => chain.setHead(n),
    close: () => sim.close(),
  };
}

module.exports = { SOURCE_NAMES, chainIDOf, fitDeposits, listsInOrder, startSource };
