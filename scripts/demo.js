#!/usr/bin/env node
'use strict';
// A local devnet on the loopback interface with plyth-watcher running against it:
//
//   node scripts/demo.js [--chain opnet|solana|ton] [--deposits N] [--binary PATH]
//                        [--threshold [--dealer PATH]]
//
// The source chain is the simulated node of the end-to-end test (tests/e2e/sim): it makes a
// block every second and a lock every few blocks. The destination is the end-to-end test's
// local EVM node with its bridge contract, which checks every attestation against the
// throwaway key generated for this run. The watcher's log runs live; Ctrl-C, or the N-th
// minted deposit, stops everything and prints what the contract holds.
//
// With --threshold three watchers co-sign 2 of 3 instead: plyth-dealer deals the group key (from
// the test suite's fixed primes, so that it takes seconds: never a key for real funds), a local
// key-management stand-in serves each node its share behind its own token, each watcher runs in
// a mount namespace of its own holding that token, and the contract accepts only the group's
// address, so every mint is a group signature.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..');
const E2E = path.join(ROOT, 'tests', 'e2e');
const e2eRequire = createRequire(path.join(E2E, 'package.json'));
const { ethers } = e2eRequire('ethers');
const { rpc, startBridgeNode } = require(path.join(E2E, 'lib', 'anvil'));
const { SOURCE_NAMES, startSource } = require(path.join(E2E, 'sources'));
const { hasCosignFlags, prepareGroup, startInNamespace } = require(path.join(E2E, 'lib', 'cosigners'));

const VORN_CHAIN_ID = 96369; // the watcher's default, so no --vorn-chain-id is needed
const BLOCK_MS = 1000;
const LOCK_EVERY = 3; // blocks between two locks
const DEPTH = 3;
const POLL = '1s';
const BACKING = '10s';
const INITIAL_LOCKED = 2_500_000_000n; // already locked before the demo starts
const NAMES = ['alice', 'bob', 'carol'];

const UNITS = { opnet: 'block', solana: 'slot', ton: 'lt' };

// The simulated node of one source chain, driven by the clock: advance(lock?) makes one new
// position (holding the lock when given, which also adds to the locked total) and returns it.
async function startDevnetSource(name, totalLocked) {
  const source = await startSource(name, { head: 0, totalLocked });
  const chain = source.chain;
  return {
    url: source.url,
    bridge: source.addr,
    chainId: source.chainID,
    unit: UNITS[name] ?? 'position',
    advance(lock) {
      chain.advance(1);
      if (lock) {
        chain.addDeposit({ block: chain.head, ...lock });
        chain.totalLocked += lock.amount;
      }
      return chain.head;
    },
    totalLocked: () => chain.totalLocked,
    close: () => source.close(),
  };
}

function stamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// How the run is to end: set once, by a signal, a closed output, the N-th mint or a time-out.
let stopping = null;
function stop(why) {
  if (!stopping) stopping = why;
}

// A reader that went away (`| head`, a closed terminal) stops the run in order instead of
// ending the process with EPIPE before anything is cleaned up; later output is dropped.
const closed = new Set();
for (const stream of [process.stdout, process.stderr]) {
  stream.on('error', () => {
    closed.add(stream);
    stop('output closed');
  });
}
function write(stream, text) {
  if (!closed.has(stream)) stream.write(text);
}

function say(text) {
  write(process.stdout, `${stamp()} devnet: ${text}\n`);
}

// What must not outlive the run however it ends, an uncaught error included: the work directory
// (the signer key, with --threshold every dealt share) and every process started under this one.
const leftovers = { dir: null };
function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  for (let i = 0, next = [root]; i < next.length; i++) {
    for (const c of children.get(next[i]) ?? []) {
      out.push(c);
      next.push(c);
    }
  }
  return out;
}
process.on('exit', () => {
  for (const pid of descendants(process.pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  if (leftovers.dir) fs.rmSync(leftovers.dir, { recursive: true, force: true });
});
process.on('uncaughtException', (err) => {
  write(process.stderr, `demo: ${err.stack ?? err}\n`);
  process.exit(1);
});

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

const USAGE =
  'usage: scripts/demo [--chain opnet|solana|ton] [--deposits N] [--binary PATH] [--threshold [--dealer PATH]]\n' +
  '                    [--work-dir DIR]';
const PRIMES = path.join(ROOT, 'tests', 'crypto', 'paillier', 'fixtures', 'safe_primes_1536.txt');
const GROUP = { t: 2, n: 3 };

function usage(text) {
  console.error(`demo: ${text}\n${USAGE}`);
  process.exit(2);
}

function options() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        chain: { type: 'string', default: 'opnet' },
        deposits: { type: 'string', default: '0' },
        binary: { type: 'string', default: path.join(ROOT, 'build', 'plyth-watcher') },
        threshold: { type: 'boolean', default: false },
        dealer: { type: 'string' },
        'work-dir': { type: 'string' },
        help: { type: 'boolean', short: 'h', default: false },
      },
    }));
  } catch (err) {
    usage(err.message);
  }
  if (values.help) {
    console.log(`${USAGE}\nRuns plyth-watcher against a local devnet until Ctrl-C or the N-th minted deposit.`);
    process.exit(0);
  }
  if (!SOURCE_NAMES.includes(values.chain)) usage(`unknown chain ${values.chain} (${SOURCE_NAMES.join(', ')})`);
  if (!/^\d+$/.test(values.deposits)) usage(`--deposits wants a count, got ${values.deposits}`);
  if (!fs.existsSync(values.binary)) usage(`${values.binary} is missing: run scripts/setup`);
  const dealer = values.dealer ?? path.join(path.dirname(values.binary), 'plyth-dealer');
  if (values.threshold && !fs.existsSync(dealer)) usage(`${dealer} is missing: build plyth-dealer`);
  if (values.threshold && !hasCosignFlags(values.binary)) {
    // 77: what the test of this mode counts as not run, with this line as the reason.
    console.error(`demo: ${values.binary} has no -cosign-addr: this build cannot co-sign`);
    process.exit(77);
  }
  const workDir = values['work-dir'];
  if (workDir !== undefined && (!fs.existsSync(workDir) || fs.readdirSync(workDir).length > 0)) {
    usage(`--work-dir ${workDir} must be an empty directory`);
  }
  return { chain: values.chain, deposits: Number(values.deposits), binary: values.binary, threshold: values.threshold, dealer, workDir };
}

// Amounts in the source chain's smallest unit, varied so that each mint is recognisable.
function lockAmount(nonce) {
  return BigInt(10_000_000 + ((nonce * 7_919_003) % 90_000_000));
}

async function main() {
  const opts = options();
  const started = Date.now();
  const cleanups = [];
  const cleanup = async () => {
    for (const c of cleanups.reverse()) {
      try {
        await c();
      } catch {}
    }
    cleanups.length = 0;
  };

  process.on('SIGINT', () => stop('interrupted'));
  process.on('SIGTERM', () => stop('terminated'));
  process.on('SIGHUP', () => stop('hung up'));

  try {
    say(`starting a local ${opts.chain} devnet and EVM node on 127.0.0.1`);
    // The directory goes at the end, the one --work-dir names included.
    const dir = opts.workDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'plyth-demo-'));
    leftovers.dir = dir;
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    let group = null;
    if (opts.threshold) {
      say(`dealing a ${GROUP.t}-of-${GROUP.n} key with ${path.relative(process.cwd(), opts.dealer) || opts.dealer} (the test suite's fixed primes: a demo key only)`);
      group = await prepareGroup({ dealer: opts.dealer, dir, ...GROUP, primes: PRIMES });
      cleanups.push(() => group.kms.close());
      say(`group address ${group.address}; key-management stand-in ${group.kms.endpoint}, one token per node`);
    }
    // A key made for this run only: in single-key mode the contract accepts attestations signed
    // by it and the watcher also sends its transactions with it; with --threshold the contract
    // accepts the group's address instead. A second key deploys the contract.
    const { node, key, bridge, bridgeAddr } = await startBridgeNode({
      chainId: VORN_CHAIN_ID,
      funds: 10n ** 21n,
      attester: group?.address,
    });
    cleanups.push(() => node.stop());
    say(`EVM node ${node.url} (chain id ${VORN_CHAIN_ID}), bridge contract ${bridgeAddr}, attester ${group?.address ?? key.address.toLowerCase()}`);

    const keyPath = path.join(dir, 'signer.key');
    if (!group) {
      fs.writeFileSync(keyPath, key.privateKey.slice(2) + '\n', { mode: 0o600 });
      say(`throwaway signer ${key.address.toLowerCase()}, key in ${keyPath} (deleted at the end)`);
    }

    const source = await startDevnetSource(opts.chain, INITIAL_LOCKED);
    cleanups.push(() => source.close());
    say(`${opts.chain} node ${source.url}, bridge ${source.bridge}, a new ${source.unit} every ${BLOCK_MS} ms, a lock every ${LOCK_EVERY}`);

    const recipients = NAMES.map((name) => ({ name, address: ethers.Wallet.createRandom().address.toLowerCase() }));
    const nameOf = (addr) => recipients.find((r) => r.address === addr.toLowerCase())?.name ?? '?';
    const locks = new Map(); // nonce -> { at, position }
    let nonce = 0;
    let blocks = 0;
    const ticker = setInterval(() => {
      blocks++;
      if (blocks % LOCK_EVERY !== 0) {
        source.advance();
        return;
      }
      nonce++;
      const to = recipients[(nonce - 1) % recipients.length];
      const amount = lockAmount(nonce);
      const position = source.advance({ nonce: BigInt(nonce), recipient: to.address, amount });
      locks.set(nonce, { at: Date.now(), position });
      say(`lock nonce=${nonce} at ${source.unit} ${position}: ${amount} for ${to.name} ${to.address}`);
    }, BLOCK_MS);
    cleanups.push(() => clearInterval(ticker));

    const common = [
      '--chain', opts.chain,
      '--source-rpc', source.url,
      '--source-addr', source.bridge,
      '--vorn-rpc', node.url,
      '--plyther-addr', bridgeAddr,
      '--poll-interval', POLL,
      '--backing-interval', BACKING,
      '--confirmation-depth', String(DEPTH),
    ];
    const env = { ...process.env };
    delete env.BRIDGE_TENANT_DIR;
    delete env.BRIDGE_CHAIN_DIR;
    const bin = path.relative(process.cwd(), opts.binary) || opts.binary;
    const watchers = [];
    const track = (child, name) => {
      const w = { child, name, exited: null };
      w.done = new Promise((resolve) => child.once('exit', (code, signal) => resolve((w.exited = { code, signal }))));
      watchers.push(w);
      return w;
    };
    if (!group) {
      // The durable state lives in the throwaway directory too: a fresh ledger per demo.
      const args = [...common, '--signer-key-path', keyPath, '--state-dir', path.join(dir, 'state')];
      say(`${bin} ${args.join(' ')}`);
      track(spawn(opts.binary, args, { stdio: ['ignore', 'inherit', 'inherit'], env }), 'plyth-watcher');
    } else {
      for (const x of group.nodes) {
        const hot = ethers.Wallet.createRandom();
        await rpc(node.url, 'anvil_setBalance', [hot.address, '0x' + (10n ** 21n).toString(16)]);
        const txKey = path.join(x.dir, 'tx.key');
        fs.writeFileSync(txKey, hot.privateKey.slice(2) + '\n', { mode: 0o600 });
        const args = [
          ...common,
          '--threshold',
          '--kms-endpoint', group.kms.endpoint,
          '--kms-key-path', x.kmsPath,
          '--tx-key-path', txKey,
          '--cosign-addr', x.cosignAddr,
          '--cosign-tls-key', x.tlsKeyFile,
          '--state-dir', path.join(x.dir, 'state'),
        ];
        const name = `node-${x.index}`;
        say(`${name}: hot wallet ${hot.address.toLowerCase()}; ${bin} ${args.join(' ')}`);
        const prefix = (d) => write(process.stderr, String(d).replace(/^(?=.)/gm, `[${name}] `));
        const w = startInNamespace(opts.binary, args, { tokenFile: x.tokenFile, env, echo: prefix });
        track(w.child, name);
      }
    }
    const anyExited = () => watchers.find((w) => w.exited);
    cleanups.push(async () => {
      for (const w of watchers) if (!w.exited) w.child.kill('SIGINT');
      await Promise.race([Promise.all(watchers.map((w) => w.done)), sleep(10000)]);
      for (const w of watchers) if (!w.exited) w.child.kill('SIGKILL');
    });

    // Follow the contract: each new mint is reported with the time since its lock.
    let seen = 0;
    let firstMintAfter = null;
    // Co-signers first check every peer's proofs in its share (seconds each) and fill their pools.
    const deadline = opts.deposits > 0 ? Date.now() + (group ? 90000 : 30000) + 10000 * opts.deposits : Infinity;
    while (!stopping && !anyExited()) {
      if (Date.now() > deadline) {
        stop(`only ${seen} of ${opts.deposits} deposits minted in ${((Date.now() - started) / 1000).toFixed(0)} s`);
        break;
      }
      const count = Number(await bridge.mintCount());
      for (; seen < count; seen++) {
        const m = await bridge.mints(seen);
        const lock = locks.get(Number(m.nonce));
        const took = lock ? ` ${((Date.now() - lock.at) / 1000).toFixed(1)} s after its lock` : '';
        if (firstMintAfter === null) firstMintAfter = (Date.now() - started) / 1000;
        say(`MINTED nonce=${m.nonce} ${m.amount} to ${nameOf(m.recipient)} ${m.recipient.toLowerCase()}${took}`);
      }
      if (opts.deposits > 0 && seen >= opts.deposits) stop(`${seen} deposits minted`);
      else await sleep(250);
    }

    const first = anyExited();
    const early = first !== undefined;
    if (early) {
      say(`${first.name} exited early (${first.exited.code ?? first.exited.signal}); stopping the devnet`);
    } else {
      say(`${stopping}: stopping ${watchers.map((w) => w.name).join(', ')}`);
    }
    for (const w of watchers) if (!w.exited) w.child.kill('SIGINT');
    await Promise.race([Promise.all(watchers.map((w) => w.done)), sleep(10000)]);
    clearInterval(ticker);

    await summary({ bridge, source, recipients, nameOf, firstMintAfter, started, group });
    const unclean = watchers.filter((w) => w.exited?.code !== 0);
    const clean = !early && unclean.length === 0;
    for (const w of early ? [] : unclean) {
      say(`${w.name} did not stop cleanly (${w.exited ? w.exited.code ?? w.exited.signal : 'still running'})`);
    }
    await cleanup();
    // With --deposits N the run fails unless N deposits were minted and the watcher stopped
    // with status 0.
    if (opts.deposits > 0 && seen < opts.deposits) return 1;
    return clean ? 0 : 1;
  } catch (err) {
    await cleanup();
    throw err;
  }
}

async function summary({ bridge, source, recipients, nameOf, firstMintAfter, started, group }) {
  const chainID = source.chainId;
  const count = Number(await bridge.mintCount());
  const lines = [`Summary from the bridge contract ${(await bridge.getAddress()).toLowerCase()}:`];
  if (group) {
    lines.push(`  attester: the ${group.t}-of-${group.n} group ${(await bridge.attester()).toLowerCase()}; every mint below carries its signature`);
  }
  lines.push(`  deposits minted: ${count}`);
  for (let i = 0; i < count; i++) {
    const m = await bridge.mints(i);
    lines.push(`    nonce ${m.nonce}  ${m.amount}  to ${nameOf(m.recipient)} ${m.recipient.toLowerCase()}`);
  }
  for (const r of recipients) {
    const balance = await bridge.balanceOf(r.address);
    if (balance > 0n) lines.push(`  balance of ${r.name}: ${balance}`);
  }
  const updates = await bridge.backingUpdates();
  const total = await bridge.backingTotal(chainID);
  const at = Number(await bridge.backingTimestamp(chainID));
  lines.push(
    updates > 0n
      ? `  backing total: ${total} (${updates} attestation${updates === 1n ? '' : 's'}, the last at ${stamp(new Date(at * 1000))})`
      : '  backing total: none attested yet',
  );
  lines.push(`  locked on the source chain now: ${source.totalLocked()}`);
  if (firstMintAfter !== null) lines.push(`  first mint ${firstMintAfter.toFixed(1)} s after the demo started`);
  lines.push(`  ran for ${((Date.now() - started) / 1000).toFixed(0)} s`);
  write(process.stdout, `\n${lines.join('\n')}\n`);
}

main().then(
  (status) => process.exit(status),
  (err) => {
    write(process.stderr, `demo: ${err.stack ?? err}\n`);
    process.exit(1);
  },
);
