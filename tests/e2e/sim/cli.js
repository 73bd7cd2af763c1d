#!/usr/bin/env node
'use strict';
// Runs a scripted OP_NET node until SIGINT or SIGTERM:
//
//   node sim/cli.js --bridge ADDR [--port N] [--head N] [--total-locked N]
//                   [--deposit BLOCK:NONCE:RECIPIENT:AMOUNT ...] [--advance-every MS]
//
// It prints "opnet-sim: listening on URL" once it serves. --advance-every moves the head one
// block per period; sim_setHead, sim_advance, sim_addDeposit and sim_setTotalLocked steer it
// over JSON-RPC.

const { parseArgs } = require('node:util');
const { OpnetChain, startOpnetSim } = require('./opnet');

async function main() {
  const { values } = parseArgs({
    options: {
      bridge: { type: 'string' },
      port: { type: 'string', default: '0' },
      head: { type: 'string', default: '0' },
      'total-locked': { type: 'string', default: '0' },
      deposit: { type: 'string', multiple: true, default: [] },
      'advance-every': { type: 'string' },
    },
  });
  if (!values.bridge) {
    console.error('opnet-sim: --bridge is required');
    process.exit(2);
  }
  const chain = new OpnetChain({
    bridge: values.bridge,
    head: Number(values.head),
    totalLocked: BigInt(values['total-locked']),
  });
  for (const spec of values.deposit) {
    const [block, nonce, recipient, amount] = spec.split(':');
    if (amount === undefined) {
      console.error(`opnet-sim: --deposit wants BLOCK:NONCE:RECIPIENT:AMOUNT, got ${spec}`);
      process.exit(2);
    }
    chain.addDeposit({ block: Number(block), nonce: BigInt(nonce), recipient, amount: BigInt(amount) });
  }
  const sim = await startOpnetSim(chain, { port: Number(values.port) });
  console.log(`opnet-sim: listening on ${sim.url}`);
  let timer;
  if (values['advance-every']) timer = setInterval(() => chain.advance(1), Number(values['advance-every']));
  const stop = async () => {
    clearInterval(timer);
    await sim.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((err) => {
  console.error(`opnet-sim: ${err.message}`);
  process.exit(1);
});
