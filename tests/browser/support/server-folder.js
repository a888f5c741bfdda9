// A server folder for the browser tests: a fresh folder laid out by
// corvane-admin (an administrator, a user "alice", the guest account), the
// web client copied in as "Web", and the real server running there headless
// on a free pair of loopback ports. Every wait is bounded.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const kSourceRoot = path.resolve(here, '../../..');
export const kAccounts = Object.freeze({
  admin: { login: 'admin', password: 'admin-secret' },
  alice: { login: 'alice', password: 'alice-secret' },
});
const kStartTimeoutMs = 15000;
const kStopTimeoutMs = 10000;

function buildDir() {
  const dir = process.env.CV_BUILD_DIR;
  if (!dir) throw new Error('CV_BUILD_DIR names no build folder');
  return dir;
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// A port p for which p and p + 1 are both free on 127.0.0.1, below the
// range the kernel hands out to outgoing connections: a port in that range
// may be taken by a connection of any other test the moment after the probe.
async function freePortPair() {
  const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const top = Math.min(low || 32768, 65535) - 2;
  for (let attempt = 0; attempt < 100; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (top - 10000));
    if ((await portIsFree(port)) && (await portIsFree(port + 1))) return port;
  }
  throw new Error('No free pair of loopback ports');
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class ServerFolder {
  // agreement: the text the server shows each user at log-in (Mac Roman
  // bytes, CR for the new line, as the server reads its file).
  // banner: the bytes of a GIF the server offers as its banner at log-in.
  // tls: encryption on (a self-signed certificate), on the same port.
  // trusted: the flood guards leave the browser's and the wire's loopback
  // addresses alone; false lets them judge the browser as any other peer.
  constructor({ agreement = null, banner = null, tls = false, trusted = true } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cv-browser-'));
    this.agreement = agreement;
    this.banner = banner;
    this.tls = tls;
    this.trusted = trusted;
    this.child = null;
  }

  get files() {
    return path.join(this.dir, 'Files');
  }

  get url() {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}/`;
  }

  admin(...args) {
    return execFileSync(path.join(buildDir(), 'corvane-admin'), ['--dir', this.dir, ...args], { encoding: 'utf8' });
  }

  writeSecret(name, text) {
    const file = path.join(this.dir, `.${name}-password`);
    fs.writeFileSync(file, text, { mode: 0o600 });
    return file;
  }

  layOut() {
    const admin = path.join(buildDir(), 'corvane-admin');
    fs.rmdirSync(this.dir);
    execFileSync(admin, ['init', this.dir, '--password-file', this.writeSecretOutside(kAccounts.admin.password)]);
    this.admin('account', 'add', 'alice', '--name', 'Alice', '--access', 'user',
      '--password-file', this.writeSecret('alice', kAccounts.alice.password));
    this.admin('prefs', 'set', 'serverPort', String(this.port));
    // The tests connect many times from the browser's address and the
    // wire's: the flood guards must not ban them.
    if (this.trusted) fs.writeFileSync(path.join(this.dir, 'Server.conf'), 'trusted = ["127.0.0.1", "127.0.0.2"]\n');
    fs.cpSync(path.join(kSourceRoot, 'web'), path.join(this.dir, 'Web'), { recursive: true });
    if (this.agreement) fs.writeFileSync(path.join(this.dir, 'Agreement.txt'), this.agreement);
    if (this.banner) {
      fs.writeFileSync(path.join(this.dir, 'banner.gif'), this.banner);
      this.admin('prefs', 'set', 'bannerImageFile', 'banner.gif');
      this.admin('prefs', 'set', 'optLocalBanner', '1');
    }
    if (this.tls) {
      this.admin('tls', 'init', '--name', '127.0.0.1');
      this.admin('config', 'set', 'tls.mode', 'on');
    }
  }

  writeSecretOutside(text) {
    const file = path.join(os.tmpdir(), `cv-browser-admin-${process.pid}-${Date.now()}`);
    fs.writeFileSync(file, text, { mode: 0o600 });
    this.adminSecret = file;
    return file;
  }

  // Another program may take the ports between the choice and the bind:
  // the server then ends at once, and a new pair is tried.
  async start() {
    for (let attempt = 1; ; attempt++) {
      this.port = await freePortPair();
      if (attempt === 1) this.layOut();
      else this.admin('prefs', 'set', 'serverPort', String(this.port));
      if (await this.run()) return this;
      if (attempt === 3 || !/cannot listen/.test(this.output())) break;
    }
    throw new Error(`The server did not start; its output:\n${this.output()}`);
  }

  // True once the server says it started and its port answers.
  async run() {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const log = fs.openSync(path.join(this.dir, 'test-stdout.txt'), 'a');
    this.child = spawn('./corvane-server', [], { cwd: this.dir, env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
    const deadline = Date.now() + kStartTimeoutMs;
    while (Date.now() < deadline && this.child.exitCode === null) {
      if (this.output().includes('Corvane Server started') && (await canConnect(this.port))) {
        return true;
      }
      await sleep(50);
    }
    await this.stop({ keepFolder: true });
    return false;
  }

  output() {
    try {
      return fs.readFileSync(path.join(this.dir, 'test-stdout.txt'), 'utf8');
    } catch {
      return '';
    }
  }

  // Stops the server (SIGTERM, then SIGKILL after the time-out) and removes
  // the folder. Resolves with the server's exit status: 0 when it ended by
  // itself and clean (a sanitizer's report at exit makes it another), null
  // when it had to be killed.
  async stop({ keepFolder = false } = {}) {
    let status = null;
    if (this.child) {
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
      status = await Promise.race([this.exited, sleep(kStopTimeoutMs).then(() => undefined)]);
      if (status === undefined) {
        this.child.kill('SIGKILL');
        status = null;
      }
    }
    if (keepFolder) return status;
    if (this.adminSecret) fs.rmSync(this.adminSecret, { force: true });
    if (process.env.CV_KEEP_TEST_FOLDERS) console.error(`kept ${this.dir}`);
    else fs.rmSync(this.dir, { recursive: true, force: true });
    return status;
  }
}
