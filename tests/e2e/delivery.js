#!/usr/bin/env node
'use strict';
// End-to-end runs of the durable delivery against the local EVM node and the test contract,
// with a proxy in front of the node that misbehaves on purpose:
//
//   outage       the destination refuses connections for the first polls, then comes back
//   replacement  the destination takes every transaction but mines only those above a gas
//                price: the watcher replaces them
//   kills        the watcher killed with SIGKILL at 20 random moments while deposits stream in
//                and the destination drops and cuts sends, restarted each time on one state
//   dry          the hot wallet runs dry while deposits keep arriving, then is refilled
//
//   node delivery.js PATH_TO_PLYTH_WATCHER outage|replacement|kills|dry

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { freePort, rpc, startBridgeNode } = require('./lib/anvil');
const { startSource } = require('./sources');

const CHAIN = 'opnet';
const VORN_CHAIN_ID = 96369;
const DEPTH = 3;
const POLL_MS = 200;
const GWEI = 1000000000n;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

// A JSON-RPC proxy in front of the EVM node. `policy.send(tx)` sorts each
// eth_sendRawTransaction: 'forward', 'drop' (answer its hash, never forward: accepted but
// never mined) or 'cut' (close the connection without an answer, after forwarding it or not).
// `policy.gasPrice` overrides the node's eth_gasPrice. setRefusing(true) stops listening.
async function startProxy(upstream) {
  const { ethers } = require('ethers');
  const policy = { send: () => 'forward', gasPrice: null };
  const sockets = new Set();
  const stats = { forwarded: 0, dropped: 0, cut: 0 };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let call;
    try {
      call = JSON.parse(body);
    } catch {
      call = {};
    }
    const answer = (result) => {
      const text = JSON.stringify({ jsonrpc: '2.0', id: call.id ?? 1, result });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(text);
    };
    const forward = async () => {
      const r = await fetch(upstream, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return r.text();
    };
    try {
      if (call.method === 'eth_gasPrice' && policy.gasPrice !== null) return answer('0x' + policy.gasPrice.toString(16));
      if (call.method === 'eth_sendRawTransaction') {
        const tx = ethers.Transaction.from(call.params[0]);
        const verdict = policy.send(tx);
        if (verdict === 'drop') {
          stats.dropped++;
          return answer(tx.hash);
        }
        if (verdict === 'cut' || verdict === 'cut-after') {
          stats.cut++;
          if (verdict === 'cut-after') await forward();
          return req.socket.destroy();
        }
        stats.forwarded++;
      }
      const text = await forward();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(text);
    } catch (err) {
      res.writeHead(502);
      res.end(String(err));
    }
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  let listening = true;
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    stats,
    async setRefusing(on) {
      if (on && listening) {
        listening = false;
        await new Promise((r) => {
          server.close(r);
          for (const s of sockets) s.destroy();
        });
      } else if (!on && !listening) {
        listening = true;
        await new Promise((r) => server.listen(port, '127.0.0.1', r));
      }
    },
    close() {
      for (const s of sockets) s.destroy();
      if (listening) server.close();
    },
  };
}

function startWatcher(binary, args, log) {
  const env = { ...process.env };
  for (const k of ['BRIDGE_TENANT_DIR', 'BRIDGE_CHAIN_DIR', 'PLYTH_STATE_DIR', 'PLYTH_MAX_GAS_PRICE']) delete env[k];
  const child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  const w = { child, stderr: '', exited: null };
  w.done = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      w.exited = { code, signal };
      resolve(w.exited);
    });
  });
  child.stderr.on('data', (d) => {
    w.stderr += d;
    log.text += d;
  });
  return w;
}

// Status counts of the ledger: { pending: n, sent: n, mined: n, reverted: n }.
function ledger(stateDir) {
  const out = execFileSync('sqlite3', ['-readonly', path.join(stateDir, 'state.db'), 'SELECT status, count(*) FROM deposits GROUP BY status'], { encoding: 'utf8' });
  const counts = { pending: 0, sent: 0, mined: 0, reverted: 0 };
  for (const line of out.trim().split('\n').filter(Boolean)) {
    const [status, n] = line.split('|');
    counts[status] = Number(n);
  }
  return counts;
}

function savedBacking(stateDir) {
  return execFileSync('sqlite3', ['-readonly', path.join(stateDir, 'state.db'), 'SELECT total FROM backing'], { encoding: 'utf8' }).trim();
}

// Every transaction of the sending account: mined in nonce order with no gap, none waiting,
// the count of reverted ones, and the gas prices of the mints.
async function accountReport(provider, bridge, address) {
  const latest = await provider.getTransactionCount(address, 'latest');
  const pending = await provider.getTransactionCount(address, 'pending');
  const nonces = [];
  let reverted = 0;
  const mintPrices = [];
  const head = await provider.getBlockNumber();
  for (let b = 1; b <= head; b++) {
    const block = await provider.getBlock(b, true);
    for (const tx of block.prefetchedTransactions) {
      if (tx.from.toLowerCase() !== address.toLowerCase()) continue;
      nonces.push(tx.nonce);
      const receipt = await provider.getTransactionReceipt(tx.hash);
      if (receipt.status !== 1) reverted++;
      else if (tx.data.startsWith('0xf93faaeb')) mintPrices.push(tx.gasPrice);
    }
  }
  return { latest, pending, nonces, reverted, mintPrices };
}

async function assertMintedOnce(bridge, deposits) {
  const chainID = BigInt(0x4f50514f);
  assert.equal(Number(await bridge.mintCount()), deposits.length, 'one mint per confirmed deposit');
  for (const d of deposits) {
    assert.equal(await bridge.minted(chainID, d.nonce), true, `nonce ${d.nonce} minted`);
  }
}

function watcherArgs(o) {
  return [
    '--chain', CHAIN,
    '--source-rpc', o.source.url,
    '--source-addr', o.source.addr,
    '--vorn-rpc', o.vorn,
    '--plyther-addr', o.bridgeAddr,
    '--signer-key-path', o.keyPath,
    '--poll-interval', `${POLL_MS}ms`,
    '--backing-interval', o.backingInterval ?? '1h',
    '--confirmation-depth', String(DEPTH),
    '--state-dir', o.stateDir,
    '--tx-timeout', o.txTimeout ?? '2s',
    ...(o.metricsAddr ? ['--metrics-addr', o.metricsAddr] : []),
    ...(o.startupTimeout ? ['--startup-timeout', o.startupTimeout] : []),
  ];
}

function deposit(block, nonce) {
  const hex = (nonce % 255n + 1n).toString(16).padStart(2, '0');
  return { block, nonce, recipient: '0x' + hex.repeat(20), amount: 1000n + nonce };
}

async function outage(o) {
  const deposits = [deposit(2, 1n), deposit(3, 2n), deposit(5, 3n), deposit(7, 4n)];
  for (const d of deposits) o.source.chain.addDeposit(d);
  o.source.setHead(10);
  await o.proxy.setRefusing(true);
  // Start-up does not wait for the destination: the polls run while it is down.
  const w = o.start({ startupTimeout: '0s' });
  await waitFor('failed polls', () => (o.log.text.match(/stays pending after/g) ?? []).length >= 4, 20000);
  assert.ok(o.log.text.includes('backing: submit failed'), 'the backing failed while the node was down');
  await o.proxy.setRefusing(false);
  await waitFor('every deposit minted', async () => Number(await o.bridge.mintCount()) >= deposits.length, 30000);
  await waitFor('the backing attested', async () => Number(await o.bridge.backingUpdates()) >= 1, 10000);
  await waitFor('the ledger settled', () => ledger(o.stateDir).mined === deposits.length, 10000);
  await sleep(5 * POLL_MS);
  await assertMintedOnce(o.bridge, deposits);
  const acct = await accountReport(o.provider, o.bridge, o.key.address);
  assert.equal(acct.reverted, 0, 'nothing sent twice');
  assert.equal(acct.pending, acct.latest, 'no transaction waiting');
  w.child.kill('SIGTERM');
  await w.done;
  return `${deposits.length} deposits minted once after the outage, the backing retried at the next poll`;
}

async function replacement(o) {
  const deposits = [deposit(2, 1n), deposit(4, 2n), deposit(6, 3n)];
  for (const d of deposits) o.source.chain.addDeposit(d);
  o.source.setHead(10);
  // The node quotes 1 gwei but mines nothing below 1.1 gwei.
  o.proxy.policy.gasPrice = GWEI;
  o.proxy.policy.send = (tx) => (tx.gasPrice < (GWEI * 11n) / 10n ? 'drop' : 'forward');
  const w = o.start({ txTimeout: '1s' });
  await waitFor('every deposit minted', async () => Number(await o.bridge.mintCount()) >= deposits.length, 40000);
  await waitFor('the ledger settled', () => ledger(o.stateDir).mined === deposits.length, 10000);
  await assertMintedOnce(o.bridge, deposits);
  assert.ok(o.proxy.stats.dropped >= deposits.length, 'the first sends were dropped');
  assert.match(o.log.text, /deposit nonce=1 tx=0x[0-9a-f]{64} not mined after 1s, replaced by tx=0x[0-9a-f]{64} nonce=\d+ gas_price=1125000000/);
  const acct = await accountReport(o.provider, o.bridge, o.key.address);
  assert.equal(acct.reverted, 0, 'no revert');
  assert.ok(acct.mintPrices.every((p) => p >= (GWEI * 9n) / 8n), 'each mint at least 1.125 × the quoted price');
  assert.equal(acct.pending, acct.latest, 'no transaction waiting');
  w.child.kill('SIGTERM');
  await w.done;
  return `${deposits.length} deposits replaced at ≥ 1.125 gwei and minted once (${o.proxy.stats.dropped} sends dropped)`;
}

async function kills(o) {
  const KILLS = 20;
  const rand = (() => {
    let s = Number(process.env.PLYTH_E2E_SEED ?? Date.now() % 2147483647) || 1;
    console.log(`e2e delivery kills: seed ${s}`);
    return () => (s = (s * 48271) % 2147483647) / 2147483647;
  })();
  o.source.chain.totalLocked = 1000n;
  o.source.setHead(DEPTH + 1);
  // The destination misbehaves: some sends never reach it (accepted, never mined), some are
  // cut before or after they reach it.
  o.proxy.policy.send = () => {
    const r = rand();
    return r < 0.15 ? 'drop' : r < 0.25 ? 'cut' : r < 0.35 ? 'cut-after' : 'forward';
  };
  const deposits = [];
  let block = 1;
  let nonce = 0n;
  let streaming = true;
  const stream = (async () => {
    while (streaming) {
      nonce++;
      block++;
      const d = deposit(block, nonce);
      o.source.chain.addDeposit(d);
      deposits.push(d);
      o.source.setHead(block + (rand() < 0.5 ? 0 : 1));
      await sleep(100 + rand() * 150);
    }
  })();

  let w = o.start();
  let guardArmed = false;
  for (let k = 0; k < KILLS; k++) {
    await sleep(300 + rand() * 1700);
    if (!guardArmed && Number(await o.bridge.backingUpdates()) >= 1 && savedBacking(o.stateDir) === '1000') {
      // A total far outside the guard: every later run must refuse it.
      o.source.chain.totalLocked = 1000000n;
      guardArmed = true;
    }
    w.child.kill('SIGKILL');
    await w.done;
    if (k === KILLS - 6) streaming = false;
    w = o.start();
  }
  streaming = false;
  await stream;
  assert.ok(guardArmed, 'the first backing total was attested and saved');
  o.source.setHead(block + DEPTH);
  o.proxy.policy.send = () => 'forward';
  await waitFor('every deposit minted', async () => Number(await o.bridge.mintCount()) >= deposits.length, 60000);
  await waitFor('no deposit pending or waiting for a receipt', () => {
    const l = ledger(o.stateDir);
    return l.pending === 0 && l.sent === 0;
  }, 30000);
  await assertMintedOnce(o.bridge, deposits);
  const l = ledger(o.stateDir);
  if (process.env.PLYTH_E2E_DEBUG) {
    const head = await o.provider.getBlockNumber();
    for (let b = 1; b <= head; b++) {
      const block = await o.provider.getBlock(b, true);
      for (const tx of block.prefetchedTransactions) {
        const r = await o.provider.getTransactionReceipt(tx.hash);
        console.log(`chain tx nonce=${tx.nonce} hash=${tx.hash} status=${r.status} dep=${tx.data.startsWith('0xf93faaeb') ? BigInt('0x' + tx.data.slice(10 + 64, 10 + 128)) : 'backing'}`);
      }
    }
  }
  assert.equal(l.mined + l.reverted, deposits.length, 'every deposit in the ledger');
  assert.equal(l.reverted, 0, 'no deposit reverted');
  const acct = await accountReport(o.provider, o.bridge, o.key.address);
  assert.deepEqual(acct.nonces, [...acct.nonces.keys()], 'the nonces used are contiguous');
  assert.equal(acct.pending, acct.latest, 'no transaction waiting behind a gap');
  assert.equal(await o.bridge.backingTotal(0x4f50514f), 1000n, 'the guard held across the restarts');
  assert.ok(!/backing: attested chain=opnet total=1000000 /.test(o.log.text), 'the far total was never attested');
  assert.ok(/backing: REJECTED — change too large: 1000 -> 1000000/.test(o.log.text), 'a later run refused it');
  w.child.kill('SIGTERM');
  await w.done;
  return `${KILLS} kills, ${deposits.length} deposits minted once, ${acct.nonces.length} transactions with contiguous nonces, ${acct.reverted} reverted, proxy ${JSON.stringify(o.proxy.stats)}`;
}

// /ready of the watcher's metrics listener: { status, body }, or null while it does not answer.
async function ready(addr) {
  try {
    const r = await fetch(`http://${addr}/ready`);
    return { status: r.status, body: await r.json() };
  } catch {
    return null;
  }
}

async function dry(o) {
  const metricsAddr = `127.0.0.1:${await freePort()}`;
  const before = [deposit(2, 1n), deposit(3, 2n)];
  const during = [deposit(11, 3n), deposit(12, 4n), deposit(13, 5n)];
  for (const d of before) o.source.chain.addDeposit(d);
  o.source.setHead(10);
  const w = o.start({ metricsAddr, backingInterval: '300ms' });
  await waitFor('the first deposits minted', async () => Number(await o.bridge.mintCount()) >= before.length, 20000);
  await waitFor('ready', async () => (await ready(metricsAddr))?.status === 200, 10000);

  // Not one transaction's worth left: the deposits that keep arriving wait in the ledger.
  await rpc(o.node.url, 'anvil_setBalance', [o.key.address, '0x3e8']);
  for (const d of during) {
    o.source.chain.addDeposit(d);
    o.source.setHead(d.block + DEPTH);
    await sleep(2 * POLL_MS);
  }
  let r;
  await waitFor('not ready', async () => (r = await ready(metricsAddr))?.status === 503, 10000);
  assert.equal(r.body.ready, false);
  assert.equal(r.body.checks.wallet.ok, false);
  assert.match(r.body.checks.wallet.state, /^balance 1000 wei cannot pay one transaction of \d+ wei/);
  await waitFor('the deposits pending', () => ledger(o.stateDir).pending >= 1, 10000);
  assert.equal(Number(await o.bridge.mintCount()), before.length, 'nothing minted while dry');

  await rpc(o.node.url, 'anvil_setBalance', [o.key.address, '0x' + (10n ** 20n).toString(16)]);
  await waitFor('ready again', async () => (r = await ready(metricsAddr))?.status === 200, 10000);
  assert.match(r.body.checks.wallet.state, /^balance \d+ wei pays for \d+ transactions/);
  const all = [...before, ...during];
  await waitFor('every deposit minted', async () => Number(await o.bridge.mintCount()) >= all.length, 30000);
  await waitFor('the ledger settled', () => ledger(o.stateDir).mined === all.length, 10000);
  await sleep(5 * POLL_MS);
  await assertMintedOnce(o.bridge, all);
  const acct = await accountReport(o.provider, o.bridge, o.key.address);
  assert.equal(acct.reverted, 0, 'nothing sent twice');
  assert.equal(acct.pending, acct.latest, 'no transaction waiting');
  const warned = o.log.text.match(/wallet: WARNING — 0x[0-9a-f]{40} holds 1000 wei, not one transaction/g) ?? [];
  assert.equal(warned.length, 1, 'one warning while dry, however many reads');
  assert.match(o.log.text, /wallet: 0x[0-9a-f]{40} holds \d+ wei, 10 transactions or more at .* again/);
  w.child.kill('SIGTERM');
  await w.done;
  return `${all.length} deposits minted once, ${during.length} of them arriving while the wallet was dry; /ready 503 then 200`;
}

const SCENARIOS = { outage, replacement, kills, dry };

async function main() {
  const binary = process.argv[2] ?? process.env.PLYTH_BINARY;
  const name = process.argv[3];
  const scenario = SCENARIOS[name];
  if (!binary || !scenario) throw new Error(`usage: node delivery.js PATH_TO_PLYTH_WATCHER ${Object.keys(SCENARIOS).join('|')}`);
  const started = Date.now();
  const cleanups = [];
  const log = { text: '' };
  const watchers = [];
  try {
    const { node, provider, key, bridge, bridgeAddr } = await startBridgeNode({ chainId: VORN_CHAIN_ID, funds: 10n ** 20n });
    cleanups.push(() => node.stop());
    const proxy = await startProxy(node.url);
    cleanups.push(() => proxy.close());
    const source = await startSource(CHAIN, { head: 0, totalLocked: 777n });
    cleanups.push(() => source.close());
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plyth-delivery-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const keyPath = path.join(dir, 'signer.key');
    fs.writeFileSync(keyPath, key.privateKey + '\n', { mode: 0o600 });
    const stateDir = path.join(dir, 'state');
    const o = { node, provider, key, bridge, bridgeAddr, proxy, source, keyPath, stateDir, log, vorn: proxy.url };
    o.start = (extra = {}) => {
      const w = startWatcher(binary, watcherArgs({ ...o, ...extra }), log);
      watchers.push(w);
      return w;
    };
    cleanups.push(() => watchers.forEach((w) => w.exited || w.child.kill('SIGKILL')));
    const summary = await scenario(o);
    console.log(`e2e delivery ${name}: ${summary} (${Date.now() - started} ms)`);
  } catch (err) {
    console.error(`--- plyth-watcher stderr ---\n${log.text}--- end ---`);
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
    console.error(`e2e delivery: FAILED: ${err.stack ?? err}`);
    process.exit(1);
  },
);
