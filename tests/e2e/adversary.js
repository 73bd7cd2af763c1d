#!/usr/bin/env node
'use strict';
// One co-signer replaced by plyth-rogue (the service's start-up with a hostile co-signer link),
// end to end on the real EVM node. The rogue starts honest; each mode in turn is switched on
// through its arm file while two deposits are confirmed one at a time (a flood's third once it
// is over), and for each mode:
// every confirmed deposit is minted exactly once, no honest node's log names an honest party
// as left out or refused, each honest node's resident memory stays under its idle figure plus
// 64 MiB, and each deposit's latency stays within twice the clean median (measured first, in
// the same run) plus one round limit. A mode that fails is reported and the next one runs. With a silent backing leader a backing attestation still
// appears; no attestation carries an out-of-turn proposal's time stamp.
//
//   node adversary.js PLYTH_WATCHER PLYTH_DEALER PLYTH_ROGUE MODE...
//
// The modes of one run share a group (the GROUPS row their MODES row names).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const T = require('./threshold');

const ROUND_MS = 2000;
const FLOOD_MS = 8000; // how long a flood lasts after its switch
const MIB = 1024 * 1024;
const BACKING_BOUND_MS = 30000;
const HANDSHAKES = 2000;
const BACKING_TOTAL = 777n; // the scripted source's total locked
const CLEAN = 3; // deposits of the clean run, after one that warms the group up
const RECIPIENT = '0x4444444444444444444444444444444444444444';

const GROUPS = {
  // The rogue as party 0: the lowest party, backing leader and inviter of every presigning set.
  first: { t: 2, n: 3, rogue: 0, backing: '3s' },
  // The rogue as the last party: out of turn for backing.
  last: { t: 2, n: 3, rogue: 2, backing: '3s' },
  wide: { t: 3, n: 5, rogue: 1, backing: '1h' },
};
const MODES = {
  'announce-invented': { group: 'first' },
  'announce-unrelated': { group: 'first' },
  'announce-shared': { group: 'first' },
  'announce-linefeed': { group: 'first' },
  'flood-invitations': { group: 'first', flood: true },
  'silent-backing': { group: 'first', check: silentBacking },
  'backing-out-of-turn': { group: 'last', check: noFutureBacking },
  'handshake-flood': { group: 'last', honest: true, run: handshakeFlood },
  'flood-frames': { group: 'wide', flood: true },
  'flood-proposals': { group: 'wide', flood: true },
};

const sleep = T.sleep;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// Resident memory of process pid in bytes (its /proc status line VmRSS).
function rssOf(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

// The lines of text in which an honest party is left out or refused for a fault. Two kinds of
// line name no fault and are not counted: a backing proposal refused as out of turn (two honest
// nodes may count the leader's turn an interval apart while the rotation settles; each mode's
// backing check holds its liveness) and a party left out of one call for being late (a flood
// slows honest parties too; lateness never excludes a party beyond the call, and the latency
// bound holds the cost).
function blameLines(text, honest) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!/left out|leaving it out|refused|blame|misbehav/.test(line)) continue;
    if (/leads the backing attestations now|this node leads the same attestation/.test(line)) continue;
    if (/no word from party \d+ on digest|no message from the party in time/.test(line)) continue;
    const named = [...line.matchAll(/\b(?:party|node) (\d+)\b/g)].map((m) => Number(m[1]));
    for (const m of line.matchAll(/\bparties \[([\d ]+)\]/g)) named.push(...m[1].split(' ').map(Number));
    if (named.some((p) => honest.includes(p))) out.push(line);
  }
  return out;
}

function deposits(count) {
  return Array.from({ length: count }, (_, i) => ({
    block: 2 + i,
    nonce: BigInt(i + 1),
    recipient: RECIPIENT,
    amount: 1000n + BigInt(i),
  }));
}

async function mainRun(env, names) {
  const group = GROUPS[MODES[names[0]].group];
  for (const m of names) assert.equal(MODES[m].group, MODES[names[0]].group, `${m} runs in the ${MODES[names[0]].group} group`);
  const all = deposits(1 + CLEAN + 3 * names.length);
  const armFile = path.join(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'plyth-rogue-')), 'mode');
  env.cleanups.push(() => fs.rmSync(path.dirname(armFile), { recursive: true, force: true }));

  const rogueEnv = {
    PLYTH_ROGUE_ARM: armFile,
    PLYTH_ROGUE_FOR: `${FLOOD_MS}ms`,
    PLYTH_ROGUE_DEPOSITS: all.map((d) => `${T.OPNET_CHAIN_ID}:${d.nonce}:${d.recipient}:${d.amount}`).join(','),
    PLYTH_ROGUE_BACKING: `${T.OPNET_CHAIN_ID}:${BACKING_TOTAL}`,
  };
  const s = await T.setUp(env, {
    t: group.t,
    n: group.n,
    deposits: all,
    head: 1,
    // prettier-ignore
    args: [
      '--cosign-round-timeout', `${ROUND_MS}ms`,
      '--cosign-relay-grace', '4s',
      '--backing-interval', group.backing,
    ],
    rogue: { index: group.rogue, env: rogueEnv },
  });
  // The watchers start below: the rogue's environment is read then.
  rogueEnv.PLYTH_ROGUE_TX = await unrelatedTx(s);
  const honest = [...Array(group.n).keys()].filter((i) => i !== group.rogue);
  await T.startAll(env, s);

  let next = 0;
  const confirmed = [];
  // Confirms the next deposit and returns how long its mint took, in ms.
  const confirmOne = async (limitMs) => {
    const d = all[next++];
    const began = Date.now();
    s.source.chain.setHead(d.block + T.DEPTH);
    await T.waitFor(`the mint of deposit ${d.nonce}`, async () => s.bridge.minted(T.OPNET_CHAIN_ID, d.nonce), limitMs, s.running);
    confirmed.push(d);
    return Date.now() - began;
  };
  await confirmOne(180000); // the group's first presignatures
  const clean = [];
  for (let i = 0; i < CLEAN; i++) clean.push(await confirmOne(60000));
  const med = median(clean);
  const bound = 2 * med + ROUND_MS;
  console.log(`e2e adversary: clean latencies ${clean.join(', ')} ms (median ${med}, bound ${bound})`);

  const results = [];
  for (const name of names) {
    const mode = MODES[name];
    // Idle: each honest node's memory as the mode begins, so that a mode is not charged with
    // what an earlier one left.
    await sleep(1000);
    const idle = Object.fromEntries(honest.map((i) => [i, s.watchers[i] ? rssOf(s.watchers[i].child.pid) : 0]));
    const began = Date.now();
    const from = Object.fromEntries(honest.map((i) => [i, s.watchers[i]?.stderr.length ?? 0]));
    const peak = Object.fromEntries(honest.map((i) => [i, 0]));
    const sampler = setInterval(() => {
      for (const i of honest) if (s.watchers[i] && !s.watchers[i].exited) peak[i] = Math.max(peak[i], rssOf(s.watchers[i].child.pid));
    }, 250);
    const failures = [];
    const latencies = [];
    const ctx = { s, group, honest, bound, confirmOne, latencies, armFile, name };
    const backingsBefore = Number(await s.bridge.backingUpdates());
    try {
      if (!mode.honest) fs.writeFileSync(armFile, name);
      if (mode.flood) await sleep(1000);
      if (mode.run) {
        await mode.run(ctx);
      } else {
        for (let k = 0; k < 2; k++) latencies.push(await confirmOne(bound + 15000));
      }
      if (mode.flood) {
        // And once the flood is over, one more, as fast.
        while (Date.now() < began + FLOOD_MS + 1000) await sleep(250);
        latencies.push(await confirmOne(bound + 15000));
      }
      if (mode.check) await mode.check(ctx, backingsBefore);
    } catch (err) {
      failures.push(err.message.split('\n')[0]);
    } finally {
      clearInterval(sampler);
      fs.rmSync(armFile, { force: true });
    }
    await sleep(5 * T.POLL_MS);
    try {
      await T.assertMintedOnce(env, s, confirmed);
    } catch (err) {
      failures.push(err.message.split('\n')[0]);
    }
    for (const [k, l] of latencies.entries()) if (l > bound) failures.push(`deposit ${k + 1} took ${l} ms, over ${bound} ms`);
    for (const i of honest) {
      const grown = peak[i] - idle[i];
      if (grown >= 64 * MIB) failures.push(`node ${i} grew ${(grown / MIB).toFixed(1)} MiB over idle`);
      const blamed = blameLines(s.watchers[i]?.stderr.slice(from[i]) ?? '', honest);
      if (blamed.length) failures.push(`node ${i} blames an honest party: ${JSON.stringify(blamed[0])}`);
    }
    const secs = ((Date.now() - began) / 1000).toFixed(1);
    results.push({ name, failures });
    console.log(`e2e adversary ${name}: ${failures.length ? 'FAILED' : 'passed'} in ${secs} s; latencies ${latencies.join(', ')} ms; memory growth ${honest.map((i) => `${i}: ${((peak[i] - idle[i]) / MIB).toFixed(1)} of ${(idle[i] / MIB).toFixed(1)} MiB`).join(', ')}`);
    for (const f of failures) console.log(`  ${name}: ${f}`);
  }
  return { s, results };
}

// A plain transfer mined on the EVM node: a real transaction that is no deposit's.
async function unrelatedTx(s) {
  const { ethers } = require('ethers');
  const wallet = ethers.Wallet.createRandom().connect(s.provider);
  await T.rpc(s.node.url, 'anvil_setBalance', [wallet.address, '0x' + (10n ** 18n).toString(16)]);
  const tx = await wallet.sendTransaction({ to: RECIPIENT, value: 1n, type: 0 });
  await tx.wait();
  return tx.hash;
}

// A backing attestation appears within the bound although the leader drops its proposals.
async function silentBacking({ s }) {
  // Counted from once an attestation the leader proposed before its switch has had its time.
  await sleep(4000);
  const before = Number(await s.bridge.backingUpdates());
  await T.waitFor('a backing attestation with a silent backing leader', async () => Number(await s.bridge.backingUpdates()) > before, BACKING_BOUND_MS, s.running);
}

// Backing attestations keep coming from the leader, and none carries the rogue's time stamp.
async function noFutureBacking({ s }, before) {
  await T.waitFor('a backing attestation beside an out-of-turn proposer', async () => Number(await s.bridge.backingUpdates()) > before, BACKING_BOUND_MS, s.running);
  const stamp = Number(await s.bridge.backingTimestamp(T.OPNET_CHAIN_ID));
  const now = Math.floor(Date.now() / 1000);
  assert.ok(stamp <= now + 10, `the backing time stamp ${stamp} lies ${stamp - now} s ahead`);
}

// 2,000 keyless connections to node 0's co-signer port, each reopened as it closes, while the
// last node restarts: it links with node 0 again, and deposits go on.
async function handshakeFlood({ s, group, latencies, bound, confirmOne }) {
  const target = s.group.nodes[0].cosignAddr.split(':');
  const socks = new Set();
  let stopped = false;
  let opened = 0;
  const open = () => {
    if (stopped) return;
    const c = net.connect({ host: target[0], port: Number(target[1]) });
    opened++;
    socks.add(c);
    c.on('error', () => {});
    c.on('close', () => {
      socks.delete(c);
      if (!stopped) setTimeout(open, 20);
    });
  };
  try {
    for (let i = 0; i < HANDSHAKES; i++) open();
    await sleep(1000);
    const last = group.n - 1;
    await s.stop(last);
    const from = s.watchers[0].stderr.length;
    s.start(last);
    await T.waitFor(`node 0 linked with the restarted node ${last}`, async () => s.watchers[0].stderr.slice(from).includes(`cosign: connected to party ${last}`), 60000, s.running);
    for (let k = 0; k < 2; k++) latencies.push(await confirmOne(bound + 15000));
  } finally {
    console.log(`e2e adversary handshake-flood: ${opened} connections opened, ${socks.size} open at the end`);
    stopped = true;
    for (const c of socks) c.destroy();
  }
}

async function main() {
  const [watcher, dealer, rogue, ...names] = process.argv.slice(2);
  if (!watcher || !dealer || !rogue || !names.length || names.some((n) => !MODES[n])) {
    throw new Error(`usage: node adversary.js PLYTH_WATCHER PLYTH_DEALER PLYTH_ROGUE MODE... (${Object.keys(MODES).join('|')})`);
  }
  const started = Date.now();
  const env = { watcher, dealer, rogue, cleanups: [], outputs: [], secrets: [], all: [] };
  let run;
  try {
    if (!T.canUnshare()) throw new T.Waiting("needs a private mount namespace for each watcher's token (root, or user namespaces)");
    if (!T.hasCosignFlags(watcher)) throw new T.Waiting('this plyth-watcher has no -cosign-addr flag');
    run = await mainRun(env, names);
    const failed = run.results.filter((r) => r.failures.length);
    if (failed.length) throw new Error(`modes failed: ${failed.map((r) => r.name).join(', ')}`);
    console.log(`e2e adversary ${names.join(' ')}: passed in ${Date.now() - started} ms`);
  } catch (err) {
    if (!(err instanceof T.Waiting)) {
      console.error(`e2e adversary: FAILED after ${Date.now() - started} ms: ${err.stack ?? err}`);
      err.printed = true;
      for (const w of env.all) {
        const lines = w.stderr.split('\n');
        console.error(`--- watcher ${w.index} stderr, last ${Math.min(lines.length, T.TAIL_LINES)} of ${lines.length} lines ---\n${lines.slice(-T.TAIL_LINES).join('\n')}\n--- end ---`);
      }
    }
    throw err;
  } finally {
    for (const w of env.all) if (!w.exited) w.child.kill('SIGTERM');
    await Promise.race([Promise.all(env.all.map((w) => w.done)), sleep(10000)]);
    const said = [...env.outputs, ...env.all.map((w) => w.stderr)].join('\n');
    for (const c of env.cleanups.reverse()) {
      try {
        await c();
      } catch {}
    }
    for (const secret of env.secrets) {
      const piece = T.leakedPiece(said, secret);
      if (piece) throw new Error(`a secret was printed: the piece ${piece.slice(0, 4)}… of a ${secret.length}-character secret`);
    }
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    if (err instanceof T.Waiting) {
      console.error(`e2e adversary: WAITING (not run): ${err.message}`);
      process.exit(T.WAITING);
    }
    if (!err.printed) console.error(`e2e adversary: FAILED: ${err.stack ?? err}`);
    process.exit(1);
  },
);
