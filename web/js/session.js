// One TRTP session over a byte pipe: the handshake, requests with their
// transaction ids and replies, the log-in, and what the server sends of its
// own accord. The pipe is anything with send(bytes) and close() that calls
// session.receive(bytes) and session.closed(reason): a WebSocket in the page,
// a TCP socket in the tests.

import { FieldList, FieldWriter, PartReader, WireError, encodeTransaction, invertedLogin, kAnswerSize, kHandshake } from './wire.js';
import { field, kClientVersion, tran } from './protocol.js';
import { decodeText } from './macroman.js';

// A refusal from the server: its text is what failed and why.
export class ReplyError extends Error {
  constructor(text, type) {
    super(text || 'The server refused the request.');
    this.type = type;
  }
}

export class Session {
  constructor(pipe) {
    this.pipe = pipe;
    this.reader = new PartReader();
    this.answer = new Uint8Array(0);
    this.nextId = 1;
    this.waiting = new Map(); // id -> { resolve, reject, type }
    this.handlers = new Map(); // type -> [fn]
    this.onClose = () => {};
    this.isOpen = true;
    this.handshake = new Promise((resolve, reject) => {
      this.handshakeDone = resolve;
      this.handshakeFailed = reject;
    });
    pipe.send(kHandshake);
  }

  // Handlers for transactions the server sends of its own accord.
  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, []);
    this.handlers.get(type).push(fn);
  }

  receive(bytes) {
    try {
      if (this.answer.length < kAnswerSize) bytes = this.readAnswer(bytes);
      if (bytes.length === 0) return;
      for (const t of this.reader.push(bytes)) this.dispatch(t);
    } catch (error) {
      this.fail(error);
    }
  }

  readAnswer(bytes) {
    const need = kAnswerSize - this.answer.length;
    const joined = new Uint8Array(this.answer.length + Math.min(need, bytes.length));
    joined.set(this.answer);
    joined.set(bytes.subarray(0, need), this.answer.length);
    this.answer = joined;
    if (this.answer.length === kAnswerSize) {
      const magic = decodeText(this.answer.subarray(0, 4));
      const error = new DataView(this.answer.buffer).getUint32(4);
      if (magic !== 'TRTP' || error !== 0) throw new WireError('The server does not accept this client.');
      this.handshakeDone();
    }
    return bytes.subarray(need);
  }

  dispatch(t) {
    if (t.isReply) {
      const waiter = this.waiting.get(t.id);
      if (!waiter) return;
      this.waiting.delete(t.id);
      if (t.error) waiter.reject(new ReplyError(t.fields.text(field.ErrorText), waiter.type));
      else waiter.resolve(t.fields);
      return;
    }
    for (const fn of this.handlers.get(t.type) ?? []) fn(t.fields, t);
  }

  // Sends a request and resolves with the reply's fields (rejects with a
  // ReplyError carrying the server's text). For transactions that have no
  // reply, use send().
  request(type, fields = new FieldWriter()) {
    if (!this.isOpen) return Promise.reject(new WireError('Not connected.'));
    const id = this.send(type, fields);
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject, type }));
  }

  send(type, fields = new FieldWriter()) {
    const id = this.nextId++;
    this.pipe.send(encodeTransaction({ type, id, data: fields.encode() }));
    return id;
  }

  // Resolves with { access, agreement, noAgreement, bannerUrl } once the
  // server has taken the log-in. A nickname and icon sent with tran_Login
  // complete it at once; options (refusals, an automatic response) go with
  // the answer to the agreement instead, so that answer is sent then.
  async logIn({ login, password, nickname, icon, options = 0, autoResponse = '' }) {
    await this.handshake;
    const atOnce = options === 0 && !autoResponse;
    const fields = new FieldWriter();
    if (login) fields.bytes(field.UserLogin, invertedLogin(login));
    if (password) fields.text(field.UserPassword, password);
    fields.int(field.ClientVersion, kClientVersion);
    if (atOnce) fields.text(field.UserName, nickname).int(field.UserIconID, icon);
    const agreement = new Promise((resolve) => this.on(tran.ShowAgreement, resolve));
    const access = new Promise((resolve) => this.on(tran.UserAccess, resolve));
    await this.request(tran.Login, fields);
    const shown = await agreement;
    if (!atOnce) {
      const accept = new FieldWriter()
        .text(field.UserName, nickname)
        .int(field.UserIconID, icon)
        .int(field.Options, options);
      if (autoResponse) accept.text(field.AutoResponse, autoResponse);
      await this.request(tran.AgreementAccepted, accept);
    }
    const accessFields = await access;
    return {
      access: accessFields.bytes(field.UserAccess),
      agreement: shown.text(field.Data),
      noAgreement: shown.int(field.NoAgreement) === 1,
      bannerUrl: shown.text(field.BannerURL),
    };
  }

  close() {
    this.pipe.close();
  }

  closed(reason) {
    if (!this.isOpen) return;
    this.isOpen = false;
    const error = new WireError(reason || 'The connection closed.');
    this.handshakeFailed(error);
    for (const waiter of this.waiting.values()) waiter.reject(error);
    this.waiting.clear();
    this.onClose(error.message);
  }

  fail(error) {
    this.closed(error.message);
    this.pipe.close();
  }
}

export { FieldList, FieldWriter };
