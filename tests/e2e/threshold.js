#!/usr/bin/env node
'use strict';
// Threshold mode end to end: n watchers, each with its own share from the key-management
// stand-in, its own token, hot-wallet key, co-signing address and TLS key, watch one scripted
// OP_NET node and sign every deposit together; the real local EVM node's test contract accepts
// only the group's address as attester, so every mint in its state is a group signature.
//
//   node threshold.js PLYTH_WATCHER PLYTH_DEALER SCENARIO [PLYTH_ROGUE]
//
// Scenarios: mint-2of3, mint-3of5 (every confirmed deposit minted exactly once), one-down (a
// co-signer stopped, still minted), too-few (too few co-signers: nothing signed, the "cosign: "
// line, minted once they return), bad-share (a co-signer sending bad protocol messages, plyth-rogue's
// protocol mode, is named, the honest ones still sign), lying-source (a co-signer whose source reports another
// amount refuses; that amount is never minted). Every run also checks that no secret (share,
// Paillier prime, TLS key, token) appears in anything the dealer, the stand-in or the watchers
// said. A watcher without the co-signing flags ends the run with status 77 and says so.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { rpc, startBridgeNode } = require('./lib/anvil');
const { canUnshare, hasCosignFlags, leakedPiece, prepareGroup, startInNamespace } = require('./lib/cosigners');
const { OPNET_CHAIN_ID, OpnetChain, startOpnetSim } = require('./sim/opnet');

const VORN_CHAIN_ID = 96369;
const DEPTH = 3;
const POLL_MS = 200;
const BRIDGE = 'opnet-bridge-threshold';
const PRIMES = path.resolve(__dirname, '../crypto/paillier/fixtures/safe_primes_1536.txt');
const WAITING = 77; // ctest's SKIP_RETURN_CODE for this test: reported as not run, with the reason
const TAIL_LINES = 150;
const ROGUE_SWITCH = 'PLYTH_ROGUE'; // plyth-rogue's misbehaviour; protocol: it garbles its protocol messages
const MINT_SIGNATURE = 'mintDeposit(uint256,uint256,address,uint256,bytes)';

const R1 = '0x1111111111111111111111111111111111111111';
const R2 = '0x2222222222222222222222222222222222222222';
const R3 = '0x3333333333333333333333333333333333333333';

// Head 10 confirms blocks through 7; head 12 through 9; block 11 never in these runs.
const DEPOSITS = [
  { block: 2, nonce: 1n, recipient: R1, amount: 1000n },
  { block: 5, nonce: 2n, recipient: R2, amount: 10n ** 30n },
  { block: 7, nonce: 3n, recipient: R3, amount: 5n },
  { block: 9, nonce: 4n, recipient: R1, amount: 42n },
  { block: 11, nonce: 5n, recipient: R3, amount: 7n },
];
const FIRST = DEPOSITS.filter((d) => d.block <= 7);
const SECOND = DEPOSITS.filter((d) => d.block <= 9);

const SCENARIOS = {
  'mint-2of3': { t: 2, n: 3, run: mintAll },
  // Five nodes presign in sets of three: slower to warm up, so every deposit is confirmed at once
  // and the run's whole budget goes to one wait.
  'mint-3of5': { t: 3, n: 5, run: mintAll, onePhase: true },
  'one-down': { t: 2, n: 3, run: oneDown },
  'too-few': { t: 2, n: 3, run: tooFew },
  'bad-share': { t: 2, n: 3, run: badShare, fault: 1 },
  'lying-source': { t: 2, n: 3, run: lyingSource, liar: 2 },
};

class Waiting extends Error {}
class TimedOut extends Error {}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor(what, check, timeoutMs, running) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    for (const w of running()) {
      if (w.exited) throw new Error(`watcher ${w.index} exited (${w.exited.code ?? w.exited.signal}) while waiting for ${what}`);
    }
    if (Date.now() > deadline) throw new TimedOut(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

async function startSource(deposits, head) {
  const chain = new OpnetChain({ bridge: BRIDGE, head, totalLocked: 777n });
  for (const d of deposits) chain.addDeposit(d);
  return startOpnetSim(chain);
}

// The run's shared pieces: the group, the EVM node with the group as attester, the sources,
// and the watchers (started by start(i), stopped by stop(i)).
// Options beyond the scenario's: deposits and head (the source's), args (more flags for every
// watcher), rogue: { index, env } (that watcher runs env.rogue with env added).
async function setUp(env, { t, n, liar, fault, deposits = DEPOSITS, head = 10, args: more = [], rogue }) {
  const { ethers } = require('ethers');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plyth-e2e-threshold-'));
  env.cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const group = await prepareGroup({ dealer: env.dealer, dir, t, n, primes: PRIMES });
  env.cleanups.push(() => group.kms.close());
  env.secrets = group.secrets;
  env.outputs.push(...group.outputs);

  const { node, provider, bridge, bridgeAddr } = await startBridgeNode({
    chainId: VORN_CHAIN_ID,
    funds: 10n ** 20n,
    attester: group.address,
  });
  env.cleanups.push(() => node.stop());
  assert.equal((await bridge.attester()).toLowerCase(), group.address, 'the contract checks the group address');

  const source = await startSource(deposits, head);
  env.cleanups.push(() => source.close());
  let lying = null;
  if (liar !== undefined) {
    // The same chain, but the deposit at block 5 carries a thousand times its amount.
    lying = await startSource(
      DEPOSITS.map((d) => (d.nonce === 2n ? { ...d, amount: d.amount * 1000n } : d)),
      10,
    );
    env.cleanups.push(() => lying.close());
  }

  const hot = [];
  for (const x of group.nodes) {
    const wallet = ethers.Wallet.createRandom();
    await rpc(node.url, 'anvil_setBalance', [wallet.address, '0x' + (10n ** 20n).toString(16)]);
    x.keyPath = path.join(x.dir, 'tx.key');
    fs.writeFileSync(x.keyPath, wallet.privateKey + '\n', { mode: 0o600 });
    env.secrets.push(wallet.privateKey.slice(2));
    hot.push(wallet.address.toLowerCase());
  }

  const watchers = new Array(n).fill(null);
  const baseEnv = { ...process.env };
  for (const k of ['BRIDGE_TENANT_DIR', 'BRIDGE_CHAIN_DIR', 'PLYTH_COSIGN_ADDR', 'PLYTH_COSIGN_TLS_KEY', ROGUE_SWITCH]) {
    delete baseEnv[k];
  }
  const start = (i) => {
    const x = group.nodes[i];
    const src = i === liar ? lying : source;
    // prettier-ignore
    const args = [
      '--chain', 'opnet',
      '--source-rpc', src.url,
      '--source-addr', BRIDGE,
      '--vorn-rpc', node.url,
      '--plyther-addr', bridgeAddr,
      '--threshold',
      '--kms-endpoint', group.kms.endpoint,
      '--kms-key-path', x.kmsPath,
      '--tx-key-path', x.keyPath,
      '--state-dir', path.join(x.dir, 'state'),
      '--poll-interval', `${POLL_MS}ms`,
      '--backing-interval', '1h',
      '--confirmation-depth', String(DEPTH),
      '--cosign-addr', x.cosignAddr,
      '--cosign-tls-key', x.tlsKeyFile,
      ...more,
    ];
    let binary = env.watcher;
    let wenv = { ...baseEnv };
    if (i === fault) rogue = { index: i, env: { [ROGUE_SWITCH]: 'protocol' } };
    if (rogue?.index === i) {
      binary = env.rogue;
      wenv = { ...wenv, ...rogue.env };
    }
    const w = startInNamespace(binary, args, { tokenFile: x.tokenFile, env: wenv });
    w.index = i;
    watchers[i] = w;
    env.all.push(w);
    return w;
  };
  const stop = async (i) => {
    const w = watchers[i];
    const began = Date.now();
    w.child.kill('SIGTERM');
    const exit = await Promise.race([w.done, sleep(10000).then(() => null)]);
    assert.ok(exit, `watcher ${i} stops within 10 s of SIGTERM`);
    assert.deepEqual(exit, { code: 0, signal: null }, `watcher ${i}: exit status 0 after SIGTERM`);
    watchers[i] = null;
    return Date.now() - began;
  };
  env.cleanups.push(() => {
    for (const w of env.all) if (!w.exited) w.child.kill('SIGKILL');
  });
  const running = () => watchers.filter((w) => w);
  return { group, node, provider, bridge, bridgeAddr, source, hot, watchers, start, stop, running };
}

// Every watcher reaches the running state in threshold mode with the group's address, or the
// build lacks what that needs (status 77 with the reason).
async function startAll(env, s) {
  for (let i = 0; i < s.group.n; i++) s.start(i);
  const want = `signer=${s.group.address} `;
  await waitFor(
    'every watcher to report threshold mode',
    async () => {
      return s.running().every((w) => w.stderr.includes(want) && w.stderr.includes('mode=threshold'));
    },
    120000,
    s.running,
  );
}

async function mintsOf(bridge) {
  const n = Number(await bridge.mintCount());
  const out = [];
  for (let i = 0; i < n; i++) {
    const m = await bridge.mints(i);
    out.push({ nonce: m.nonce, recipient: m.recipient.toLowerCase(), amount: m.amount });
  }
  return out.sort((a, b) => (a.nonce < b.nonce ? -1 : a.nonce > b.nonce ? 1 : 0));
}

// The contract holds exactly these deposits, each once with its honest amount, and the chain
// holds exactly one mined mintDeposit transaction per deposit, from one of the hot wallets.
async function assertMintedOnce(env, s, deposits) {
  assert.deepEqual(
    await mintsOf(s.bridge),
    deposits.map((d) => ({ nonce: d.nonce, recipient: d.recipient, amount: d.amount })),
    'the contract holds each confirmed deposit once',
  );
  const { ethers } = require('ethers');
  const selector = ethers.id(MINT_SIGNATURE).slice(0, 10);
  let mintTxs = 0;
  for (let b = 1; b <= (await s.provider.getBlockNumber()); b++) {
    const block = await s.provider.getBlock(b, true);
    for (const tx of block.prefetchedTransactions) {
      if (tx.to?.toLowerCase() !== s.bridgeAddr || !tx.data.startsWith(selector)) continue;
      assert.ok(s.hot.includes(tx.from.toLowerCase()), `mint transaction ${tx.hash} from a hot wallet`);
      assert.equal(tx.type, 0, 'legacy transaction');
      mintTxs++;
    }
  }
  assert.equal(mintTxs, deposits.length, 'one mined mintDeposit transaction per deposit, no duplicates');
}

async function mintAll(env, s, { onePhase }) {
  await startAll(env, s);
  // Each co-signer watches its own hot wallet, not the group's address.
  await waitFor('every watcher to read its hot wallet', async () => s.running().every((w) => w.stderr.includes(`wallet: ${s.hot[w.index]} holds 100000000000000000000 wei, 10 transactions or more`)), 10000, s.running);
  if (onePhase) {
    s.source.chain.setHead(12);
    await waitFor('every confirmed deposit', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 190000, s.running);
    await sleep(10 * POLL_MS);
    await assertMintedOnce(env, s, SECOND);
    return;
  }
  await waitFor('the first deposits', async () => Number(await s.bridge.mintCount()) >= FIRST.length, 120000, s.running);
  s.source.chain.setHead(12);
  await waitFor('the deposit at block 9', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 60000, s.running);
  await sleep(10 * POLL_MS);
  await assertMintedOnce(env, s, SECOND);
}

async function oneDown(env, s) {
  await startAll(env, s);
  await waitFor('the first deposits', async () => Number(await s.bridge.mintCount()) >= FIRST.length, 120000, s.running);
  await s.stop(0);
  s.source.chain.setHead(12);
  await waitFor('the deposit at block 9 without co-signer 0', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 60000, s.running);
  await sleep(10 * POLL_MS);
  await assertMintedOnce(env, s, SECOND);
}

async function tooFew(env, s) {
  await startAll(env, s);
  await waitFor('the first deposits', async () => Number(await s.bridge.mintCount()) >= FIRST.length, 120000, s.running);
  await s.stop(1);
  await s.stop(2);
  const alone = s.watchers[0];
  const from = alone.stderr.length;
  s.source.chain.setHead(12);
  await waitFor('the "cosign: too few co-signers reachable" line of the co-signer left alone', async () => alone.stderr.slice(from).includes('cosign: too few co-signers reachable: '), 30000, s.running);
  await sleep(20 * POLL_MS);
  assert.equal(await s.bridge.minted(OPNET_CHAIN_ID, 4n), false, 'nothing minted with one co-signer of two needed');
  s.start(1);
  s.start(2);
  await waitFor('the held deposit once the co-signers return', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 120000, s.running);
  await sleep(10 * POLL_MS);
  await assertMintedOnce(env, s, SECOND);
}

async function badShare(env, s, { fault }) {
  if (!env.rogue) throw new Waiting('no plyth-rogue given to make a co-signer send bad messages');
  await startAll(env, s);
  s.source.chain.setHead(12);
  await waitFor('every deposit without the faulty co-signer', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 120000, s.running);
  await sleep(10 * POLL_MS);
  await assertMintedOnce(env, s, SECOND);
  const honest = s.running().filter((w) => w.index !== fault);
  const named = new RegExp(`cosign: .*\\b(party|node) ${fault}\\b`);
  assert.ok(honest.some((w) => named.test(w.stderr)), `an honest co-signer names party ${fault}`);
}

async function lyingSource(env, s, { liar }) {
  await startAll(env, s);
  s.source.chain.setHead(12);
  await waitFor('every honest deposit', async () => Number(await s.bridge.mintCount()) >= SECOND.length, 120000, s.running);
  await sleep(20 * POLL_MS);
  await assertMintedOnce(env, s, SECOND);
  assert.equal(await s.bridge.balanceOf(R2), 10n ** 30n, `co-signer ${liar}'s amount is never minted`);
}

async function main() {
  const [watcher, dealer, name, rogue] = process.argv.slice(2);
  const scenario = SCENARIOS[name];
  if (!watcher || !dealer || !scenario) {
    throw new Error(`usage: node threshold.js PLYTH_WATCHER PLYTH_DEALER ${Object.keys(SCENARIOS).join('|')} [PLYTH_ROGUE]`);
  }
  const started = Date.now();
  const env = { watcher, dealer, rogue, cleanups: [], outputs: [], secrets: [], all: [] };
  let s;
  try {
    if (!canUnshare()) throw new Waiting('needs a private mount namespace for each watcher\'s token (root, or user namespaces)');
    if (!hasCosignFlags(watcher)) throw new Waiting('this plyth-watcher has no -cosign-addr flag: the co-signing layer is not in this build');
    s = await setUp(env, scenario);
    await scenario.run(env, s, scenario);
    const stops = [];
    for (let i = 0; i < scenario.n; i++) if (s.watchers[i]) stops.push(await s.stop(i));
    for (const w of env.all) {
      assert.ok(w.stderr.includes('plyth-watcher stopped (chain=opnet)'), `watcher ${w.index} logged its stop line`);
    }
    console.log(`e2e threshold ${name}: ${scenario.t} of ${scenario.n}, passed in ${Date.now() - started} ms (stops took ${stops.join(', ')} ms)`);
  } catch (err) {
    if (!(err instanceof Waiting)) {
      // The reason first: the logs after it can be long (a follower's backing loop has a line
      // for every poll), so each is cut to its last lines.
      console.error(`e2e threshold: FAILED: ${err.stack ?? err}`);
      err.printed = true;
      for (const w of env.all) {
        const lines = w.stderr.split('\n');
        const tail = lines.slice(-TAIL_LINES).join('\n');
        console.error(`--- watcher ${w.index} stderr, last ${Math.min(lines.length, TAIL_LINES)} of ${lines.length} lines ---\n${tail}\n--- end ---`);
      }
    }
    throw err;
  } finally {
    const said = [...env.outputs, ...env.all.map((w) => w.stderr), JSON.stringify(s?.group.kms.requests ?? [])].join('\n');
    for (const c of env.cleanups.reverse()) {
      try {
        await c();
      } catch {}
    }
    for (const secret of env.secrets) {
      const piece = leakedPiece(said, secret);
      if (piece) throw new Error(`a secret was printed: the piece ${piece.slice(0, 4)}… of a ${secret.length}-character secret`);
    }
  }
}

module.exports = { DEPTH, OPNET_CHAIN_ID, POLL_MS, TAIL_LINES, Waiting, WAITING, assertMintedOnce, canUnshare, hasCosignFlags, leakedPiece, mintsOf, rpc, setUp, sleep, startAll, waitFor };

if (require.main !== module) return;
main().then(
  () => process.exit(0),
  (err) => {
    if (err instanceof Waiting) {
      console.error(`e2e threshold: WAITING (not run): ${err.message}`);
      process.exit(WAITING);
    }
    if (!err.printed) console.error(`e2e threshold: FAILED: ${err.stack ?? err}`);
    process.exit(1);
  },
);
