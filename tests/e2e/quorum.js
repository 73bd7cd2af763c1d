#!/usr/bin/env node
'use strict';
// End-to-end run of plyth-watcher over three OP_NET nodes of which one lies, with a source
// quorum of two, against a real local EVM node behind a destination endpoint list whose first
// entry is down. The lying node invents a deposit, changes the amount of a real one and runs
// a million blocks ahead; the contract must end up holding the honest deposits only, each once.
//
//   node quorum.js PATH_TO_PLYTH_WATCHER   (or PLYTH_BINARY=... node quorum.js)

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { startBridgeNode } = require('./lib/anvil');
const { OPNET_CHAIN_ID, OpnetChain, startOpnetSim } = require('./sim/opnet');

const VORN_CHAIN_ID = 96369;
const DEPTH = 3;
const POLL_MS = 200;
const HEAD = 10; // confirmed through 7
const BRIDGE = 'opnet-bridge-quorum';

const R1 = '0x1111111111111111111111111111111111111111';
const R2 = '0x2222222222222222222222222222222222222222';
const THIEF = '0x0000000000000000000000000000000000000bad';

const HONEST = [
  { block: 2, nonce: 1n, recipient: R1, amount: 1000n },
  { block: 5, nonce: 2n, recipient: R2, amount: 20n },
  { block: 7, nonce: 3n, recipient: R1, amount: 5n },
];
const LIES = [
  { block: 2, nonce: 1n, recipient: R1, amount: 1000n },
  { block: 4, nonce: 9n, recipient: THIEF, amount: 10n ** 24n }, // never happened
  { block: 5, nonce: 2n, recipient: R2, amount: 20n * 10n ** 18n }, // amount changed
  { block: 7, nonce: 3n, recipient: R1, amount: 5n },
  { block: 40, nonce: 10n, recipient: THIEF, amount: 1n }, // beyond every honest head
];

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function startNode(deposits, head) {
  const chain = new OpnetChain({ bridge: BRIDGE, head, totalLocked: 777n });
  for (const d of deposits) chain.addDeposit(d);
  return startOpnetSim(chain);
}

async function main() {
  const binary = process.argv[2] ?? process.env.PLYTH_BINARY;
  if (!binary) throw new Error('usage: node quorum.js PATH_TO_PLYTH_WATCHER');
  const cleanups = [];
  let stderr = '';
  let child;
  try {
    const { node, key, bridge, bridgeAddr } = await startBridgeNode({ chainId: VORN_CHAIN_ID, funds: 10n ** 20n });
    cleanups.push(() => node.stop());
    // The liar's head is far beyond the others': no poll may wait for its blocks up there.
    const liar = await startNode(LIES, 1_000_000);
    const honestA = await startNode(HONEST, HEAD);
    const honestB = await startNode(HONEST, HEAD);
    for (const s of [liar, honestA, honestB]) cleanups.push(() => s.close());
    const deadVorn = `http://127.0.0.1:${await freePort()}/`;

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plyth-e2e-quorum-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const keyPath = path.join(dir, 'signer.key');
    fs.writeFileSync(keyPath, key.privateKey + '\n', { mode: 0o600 });

    const env = { ...process.env };
    delete env.BRIDGE_TENANT_DIR;
    delete env.BRIDGE_CHAIN_DIR;
    delete env.PLYTH_SOURCE_RPC_EXTRA;
    delete env.PLYTH_VORN_RPC_EXTRA;
    // The liar is the first source endpoint, so that it is asked on every poll at first.
    child = spawn(binary, [
      '--chain', 'opnet',
      '--source-rpc', liar.url,
      '--source-rpc-extra', `${honestA.url},${honestB.url}`,
      '--source-quorum', '2',
      '--source-addr', BRIDGE,
      '--vorn-rpc', deadVorn,
      '--vorn-rpc-extra', node.url,
      '--plyther-addr', bridgeAddr,
      '--signer-key-path', keyPath,
      '--poll-interval', `${POLL_MS}ms`,
      '--backing-interval', '1h',
      '--confirmation-depth', String(DEPTH),
    ], { stdio: ['ignore', 'ignore', 'pipe'], env });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    child.stderr.on('data', (d) => (stderr += d));
    cleanups.push(() => child.exitCode === null && child.kill('SIGKILL'));

    const deadline = Date.now() + 30000;
    while (Number(await bridge.mintCount()) < HONEST.length || Number(await bridge.backingUpdates()) < 1) {
      if (Date.now() > deadline) throw new Error('timed out waiting for the honest deposits');
      await sleep(50);
    }
    await sleep(5 * POLL_MS);

    const mints = [];
    for (let i = 0; i < Number(await bridge.mintCount()); i++) {
      const m = await bridge.mints(i);
      mints.push({ nonce: m.nonce, recipient: m.recipient.toLowerCase(), amount: m.amount });
    }
    assert.deepEqual(
      mints,
      HONEST.map((d) => ({ nonce: d.nonce, recipient: d.recipient, amount: d.amount })),
      'the contract holds the honest deposits once each, with their honest amounts',
    );
    for (const n of [9n, 10n]) {
      assert.equal(await bridge.minted(OPNET_CHAIN_ID, n), false, `the invented nonce ${n} is not minted`);
    }
    assert.equal(await bridge.balanceOf(THIEF), 0n, 'nothing reached the lying node\'s recipient');
    assert.equal(await bridge.backingTotal(OPNET_CHAIN_ID), 777n, 'backing total attested by the quorum');

    const liarHost = new URL(liar.url).host;
    assert.ok(stderr.includes(`watcher: source disagreement nonce=9: ${liarHost} pos=4 `), 'invented deposit named');
    assert.ok(stderr.includes(`watcher: source disagreement nonce=2: ${liarHost} pos=5 `), 'changed amount named');
    assert.ok(stderr.includes(`watcher: source disagreement head: ${liarHost} pos=1000000`), 'head far ahead named');
    assert.ok(stderr.includes(`relay: endpoint ${new URL(deadVorn).host} failed, the others stand in`), 'destination failover');

    child.kill('SIGTERM');
    const exit = await Promise.race([exited, sleep(10000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null }, 'exit status 0 after SIGTERM');
    console.log(`e2e quorum: ${HONEST.length} honest deposits minted, the lies never`);
  } catch (err) {
    console.error(`--- plyth-watcher stderr ---\n${stderr}--- end ---`);
    throw err;
  } finally {
    for (const c of cleanups.reverse()) {
      try {
        await c();
      } catch {}
    }
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`e2e: FAILED: ${err.stack ?? err}`);
    process.exit(1);
  },
);
