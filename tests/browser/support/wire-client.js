// A TRTP client on a plain TCP connection, for the far side of the page: the
// page's own protocol code (web/js) over a Node socket.

import net from 'node:net';
import { FieldWriter, Session } from '../../../web/js/trtp.js';

export { FieldWriter };
export { field, tran } from '../../../web/js/trtp.js';

// The server takes a few connections per address: the wire's come from
// another loopback address than the browser's, which opens several.
const kWireAddress = '127.0.0.2';

const kWaitMs = 10000;

export class WireClient {
  constructor(port) {
    this.socket = net.connect({ port, host: '127.0.0.1', localAddress: kWireAddress });
    this.received = [];
    this.waiters = [];
    const pipe = {
      send: (bytes) => this.socket.write(bytes),
      close: () => this.socket.destroy(),
    };
    this.session = new Session(pipe);
    this.session.onTransaction = (t) => {
      this.received.push(t);
      this.waiters = this.waiters.filter((w) => !w.take(t));
    };
    this.socket.on('data', (d) => this.session.receive(new Uint8Array(d.buffer, d.byteOffset, d.length)));
    this.socket.on('close', () => this.session.closed('closed'));
    this.socket.on('error', () => {});
  }

  static async logIn(port, settings) {
    const client = new WireClient(port);
    await client.session.logIn({ icon: 200, ...settings });
    return client;
  }

  request(type, fields = new FieldWriter()) {
    return this.session.request(type, fields);
  }

  send(type, fields = new FieldWriter()) {
    this.session.send(type, fields);
  }

  // The first transaction of that type the server sent (or sends within the
  // wait) for which match(fields) holds.
  next(type, match = () => true, ms = kWaitMs) {
    const found = this.received.find((t) => t.type === type && match(t.fields));
    if (found) return Promise.resolve(found.fields);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`No transaction ${type} arrived within ${ms} ms`)), ms);
      this.waiters.push({
        take: (t) => {
          if (t.type !== type || !match(t.fields)) return false;
          clearTimeout(timer);
          resolve(t.fields);
          return true;
        },
      });
    });
  }

  close() {
    this.socket.destroy();
  }
}
