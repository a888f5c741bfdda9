// The TRTP client library: Mac Roman texts, the wire's numbers, the bytes
// of transactions and field lists, and a session over any byte pipe. It
// knows nothing of the page, so the tests drive it over a TCP socket too.

// Texts on the wire are Mac Roman with a carriage return as the new line; the
// page works in Unicode with "\n". Bytes below 0x80 are ASCII; the upper 128
// follow the server's own table (0xDB the euro sign, 0xF0 the Apple logo in
// the private use area).

const kUpper = [
  0x00c4, 0x00c5, 0x00c7, 0x00c9, 0x00d1, 0x00d6, 0x00dc, 0x00e1, // 80-87
  0x00e0, 0x00e2, 0x00e4, 0x00e3, 0x00e5, 0x00e7, 0x00e9, 0x00e8, // 88-8F
  0x00ea, 0x00eb, 0x00ed, 0x00ec, 0x00ee, 0x00ef, 0x00f1, 0x00f3, // 90-97
  0x00f2, 0x00f4, 0x00f6, 0x00f5, 0x00fa, 0x00f9, 0x00fb, 0x00fc, // 98-9F
  0x2020, 0x00b0, 0x00a2, 0x00a3, 0x00a7, 0x2022, 0x00b6, 0x00df, // A0-A7
  0x00ae, 0x00a9, 0x2122, 0x00b4, 0x00a8, 0x2260, 0x00c6, 0x00d8, // A8-AF
  0x221e, 0x00b1, 0x2264, 0x2265, 0x00a5, 0x00b5, 0x2202, 0x2211, // B0-B7
  0x220f, 0x03c0, 0x222b, 0x00aa, 0x00ba, 0x03a9, 0x00e6, 0x00f8, // B8-BF
  0x00bf, 0x00a1, 0x00ac, 0x221a, 0x0192, 0x2248, 0x2206, 0x00ab, // C0-C7
  0x00bb, 0x2026, 0x00a0, 0x00c0, 0x00c3, 0x00d5, 0x0152, 0x0153, // C8-CF
  0x2013, 0x2014, 0x201c, 0x201d, 0x2018, 0x2019, 0x00f7, 0x25ca, // D0-D7
  0x00ff, 0x0178, 0x2044, 0x20ac, 0x2039, 0x203a, 0xfb01, 0xfb02, // D8-DF
  0x2021, 0x00b7, 0x201a, 0x201e, 0x2030, 0x00c2, 0x00ca, 0x00c1, // E0-E7
  0x00cb, 0x00c8, 0x00cd, 0x00ce, 0x00cf, 0x00cc, 0x00d3, 0x00d4, // E8-EF
  0xf8ff, 0x00d2, 0x00da, 0x00db, 0x00d9, 0x0131, 0x02c6, 0x02dc, // F0-F7
  0x00af, 0x02d8, 0x02d9, 0x02da, 0x00b8, 0x02dd, 0x02db, 0x02c7, // F8-FF
];

const kDecode = Array.from({ length: 256 }, (_, b) =>
  String.fromCharCode(b < 0x80 ? b : kUpper[b - 0x80]),
);
const kEncode = new Map(kUpper.map((code, i) => [code, 0x80 + i]));
const kReplacement = 0x3f; // "?" for a character Mac Roman lacks

// Bytes to a Unicode string, CR (and CR LF) read as "\n".
export function decodeText(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === 0x0d) {
      text += '\n';
      if (bytes[i + 1] === 0x0a) i++;
    } else {
      text += kDecode[b];
    }
  }
  return text;
}

// A Unicode string to Mac Roman bytes, every new line sent as one CR.
export function encodeText(text) {
  const out = [];
  const normal = String(text).normalize('NFC').replace(/\r\n?/g, '\n');
  for (const ch of normal) {
    const code = ch.codePointAt(0);
    if (code === 0x0a) out.push(0x0d);
    else if (code < 0x80) out.push(code);
    else out.push(kEncode.get(code) ?? kReplacement);
  }
  return Uint8Array.from(out);
}

// The wire's vocabulary: transaction and field numbers, privilege bits, user
// flags. The names follow the server's own, so that the code reading and
// writing these numbers reads like docs/protocol.md.

export const tran = Object.freeze({
  GetNews: 101,
  ServerMessage: 104,
  SendChat: 105,
  ChatLine: 106,
  Login: 107,
  SendPrivateMessage: 108,
  ShowAgreement: 109,
  DisconnectUser: 110,
  DisconnectMessage: 111,
  CreatePrivateChat: 112,
  InviteToPrivateChat: 113,
  DeclinePrivateChat: 114,
  JoinPrivateChat: 115,
  LeavePrivateChat: 116,
  ChatUserJoined: 117,
  ChatUserLeft: 118,
  ChatSubjectChanged: 119,
  SetChatSubject: 120,
  AgreementAccepted: 121,
  ShowBanner: 122,
  GetFileList: 200,
  DownloadFile: 202,
  UploadFile: 203,
  DeleteFile: 204,
  NewFolder: 205,
  GetFileInfo: 206,
  SetFileInfo: 207,
  MoveFile: 208,
  MakeFileAlias: 209,
  DownloadFolder: 210,
  DownloadQueueUpdate: 211,
  DownloadBanner: 212,
  GetUserList: 300,
  UserChanged: 301,
  UserLeft: 302,
  GetClientInfo: 303,
  SetClientInfo: 304,
  Broadcast: 355,
  UserAccess: 354,
  GetNewsCategories: 370,
  GetNewsArticleList: 371,
  DeleteNewsItem: 380,
  NewNewsBundle: 381,
  NewNewsCategory: 382,
  GetNewsArticle: 400,
  PostNewsArticle: 410,
  DeleteNewsArticle: 411,
});

export const field = Object.freeze({
  ErrorText: 100,
  Data: 101,
  UserName: 102,
  UserID: 103,
  UserIconID: 104,
  UserLogin: 105,
  UserPassword: 106,
  RefNum: 107,
  TransferSize: 108,
  ChatOptions: 109,
  UserAccess: 110,
  UserFlags: 112,
  Options: 113,
  ChatID: 114,
  ChatSubject: 115,
  QueuePosition: 116,
  BannerImage: 151,
  BannerKind: 152,
  BannerURL: 153,
  NoAgreement: 154,
  ClientVersion: 160,
  BannerFlag: 161,
  FileListEntry: 200,
  FileName: 201,
  FilePath: 202,
  ResumeData: 203,
  TransferOptions: 204,
  FileKindText: 205,
  FileCreatorText: 206,
  FileSize: 207,
  FileCreated: 208,
  FileModified: 209,
  FileComment: 210,
  FileNewName: 211,
  FileNewPath: 212,
  FileType: 213,
  QuotedText: 214,
  AutoResponse: 215,
  FolderItemCount: 220,
  UserListEntry: 300,
  NewsItemOld: 320,
  NewsArticleList: 321,
  NewsCategoryName: 322,
  NewsItem: 323,
  NewsPath: 325,
  NewsArticleID: 326,
  NewsDataFlavor: 327,
  NewsArticleTitle: 328,
  NewsArticlePoster: 329,
  NewsArticleDate: 330,
  NewsPrevArticleID: 331,
  NewsNextArticleID: 332,
  NewsArticleData: 333,
  NewsArticleFlags: 334,
  NewsParentArticleID: 335,
  NewsFirstChildArticleID: 336,
  NewsDeleteReplies: 337,
});

export const access = Object.freeze({
  DeleteFile: 0,
  UploadFile: 1,
  DownloadFile: 2,
  RenameFile: 3,
  MoveFile: 4,
  CreateFolder: 5,
  DeleteFolder: 6,
  RenameFolder: 7,
  MoveFolder: 8,
  ReadChat: 9,
  SendChat: 10,
  ReadArticles: 20,
  PostArticles: 21,
  DisconnectUser: 22,
  GetClientInfo: 24,
  MakeAlias: 31,
  Broadcast: 32,
  DeleteArticle: 33,
});

// Bits of field_UserFlags.
export const userFlag = Object.freeze({ away: 1, admin: 2, refusesMessages: 4, refusesChats: 8 });

// Bits of field_Options in tran_AgreementAccepted and tran_SetClientInfo.
export const clientOption = Object.freeze({ refuseMessages: 1, refuseChats: 2, autoResponse: 4 });

// Kinds of a private message in tran_ServerMessage.
export const messageKind = Object.freeze({
  message: 1,
  refusesMessages: 2,
  refusesChats: 3,
  autoResponse: 4,
});

// What the client says it is in tran_Login: the same as the shell client.
export const kClientVersion = 151;

// Bit n of an 8-byte access field: byte n / 8, mask 0x80 >> n % 8.
export function hasAccess(bits, n) {
  if (!bits || bits.length < 8) return false;
  return (bits[n >> 3] & (0x80 >> (n & 7))) !== 0;
}

// The bytes of a TRTP session: the handshake, transaction parts, field lists
// and the records several transactions share. Nothing here knows of sockets:
// PartReader is fed whatever arrives, cut anywhere, and hands out whole
// transactions.


export const kHeaderSize = 20;
export const kMaxPart = 1 << 20; // what the server sends at most, too
const kMaxPending = 4 << 20;

export const kHandshake = Uint8Array.from([
  0x54, 0x52, 0x54, 0x50, // "TRTP"
  0x43, 0x52, 0x56, 0x4e, // "CRVN"
  0x00, 0x01, // version 1
  0x00, 0x02, // sub-version 2
]);
export const kAnswerSize = 8;

export class WireError extends Error {}

// A field list under construction, in the order fields are added.
export class FieldWriter {
  constructor() {
    this.fields = [];
  }
  bytes(id, data) {
    this.fields.push([id, data instanceof Uint8Array ? data : Uint8Array.from(data)]);
    return this;
  }
  text(id, text) {
    return this.bytes(id, encodeText(text));
  }
  // Integers below 65536 take 2 bytes, others 4.
  int(id, value) {
    const v = value >>> 0;
    return this.bytes(id, v < 0x10000 ? [v >> 8, v & 0xff] : u32(v));
  }
  path(id, names) {
    return this.bytes(id, encodePath(names));
  }
  encode() {
    let size = 2;
    for (const [, data] of this.fields) size += 4 + data.length;
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    view.setUint16(0, this.fields.length);
    let at = 2;
    for (const [id, data] of this.fields) {
      view.setUint16(at, id);
      view.setUint16(at + 2, data.length);
      out.set(data, at + 4);
      at += 4 + data.length;
    }
    return out;
  }
}

// A received field list; a missing field reads as empty (an integer as 0).
export class FieldList {
  constructor(bytes) {
    this.fields = [];
    if (bytes.length < 2) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    const count = view.getUint16(0);
    let at = 2;
    for (let i = 0; i < count && at + 4 <= bytes.length; i++) {
      const id = view.getUint16(at);
      const size = view.getUint16(at + 2);
      if (at + 4 + size > bytes.length) throw new WireError('A field runs past its transaction');
      this.fields.push([id, bytes.subarray(at + 4, at + 4 + size)]);
      at += 4 + size;
    }
  }
  bytes(id) {
    const found = this.fields.find(([fid]) => fid === id);
    return found ? found[1] : new Uint8Array(0);
  }
  all(id) {
    return this.fields.filter(([fid]) => fid === id).map(([, data]) => data);
  }
  has(id) {
    return this.fields.some(([fid]) => fid === id);
  }
  text(id) {
    return decodeText(this.bytes(id));
  }
  int(id) {
    const data = this.bytes(id);
    let value = 0;
    for (const b of data.subarray(0, 4)) value = value * 256 + b;
    return value;
  }
}

export function u32(v) {
  return [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
}

export function encodeTransaction({ type, id, isReply = 0, error = 0, data }) {
  const out = new Uint8Array(kHeaderSize + data.length);
  const view = new DataView(out.buffer);
  view.setUint8(0, 0);
  view.setUint8(1, isReply);
  view.setUint16(2, type);
  view.setUint32(4, id);
  view.setUint32(8, error);
  view.setUint32(12, data.length);
  view.setUint32(16, data.length);
  out.set(data, kHeaderSize);
  return out;
}

// Collects bytes as they come and hands out each whole transaction once its
// parts have all arrived: { type, id, isReply, error, fields }.
export class PartReader {
  constructor() {
    this.chunks = [];
    this.buffered = 0;
    this.pending = new Map(); // id -> { header, parts, got }
    this.pendingBytes = 0;
  }

  push(bytes) {
    this.chunks.push(bytes);
    this.buffered += bytes.length;
    const out = [];
    for (;;) {
      if (this.buffered < kHeaderSize) break;
      const header = this.peek(kHeaderSize);
      const view = new DataView(header.buffer, header.byteOffset, kHeaderSize);
      const dataSize = view.getUint32(16);
      const totalSize = view.getUint32(12);
      if (dataSize > kMaxPart || totalSize > kMaxPart) throw new WireError('The server sent a part too large');
      if (this.buffered < kHeaderSize + dataSize) break;
      const part = this.take(kHeaderSize + dataSize);
      const whole = this.assemble(view, part.subarray(kHeaderSize), totalSize);
      if (whole) out.push(whole);
    }
    return out;
  }

  assemble(view, data, totalSize) {
    const id = view.getUint32(4);
    const header = {
      isReply: view.getUint8(1),
      type: view.getUint16(2),
      id,
      error: view.getUint32(8),
    };
    let entry = this.pending.get(id);
    if (!entry) {
      if (data.length >= totalSize) return { ...header, fields: new FieldList(data) };
      entry = { header, parts: [], got: 0, totalSize };
      this.pending.set(id, entry);
    }
    entry.parts.push(data);
    entry.got += data.length;
    this.pendingBytes += data.length;
    if (this.pendingBytes > kMaxPending) throw new WireError('The server left too much data unfinished');
    if (entry.got < entry.totalSize) return null;
    this.pending.delete(id);
    this.pendingBytes -= entry.got;
    return { ...entry.header, fields: new FieldList(concat(entry.parts)) };
  }

  peek(n) {
    const saved = this.take(n);
    this.chunks.unshift(saved);
    this.buffered += n;
    return saved;
  }

  take(n) {
    const first = this.chunks[0];
    if (first.length >= n) {
      this.chunks[0] = first.subarray(n);
      if (this.chunks[0].length === 0) this.chunks.shift();
      this.buffered -= n;
      return first.subarray(0, n);
    }
    const out = new Uint8Array(n);
    let at = 0;
    while (at < n) {
      const chunk = this.chunks[0];
      const use = Math.min(chunk.length, n - at);
      out.set(chunk.subarray(0, use), at);
      at += use;
      if (use === chunk.length) this.chunks.shift();
      else this.chunks[0] = chunk.subarray(use);
    }
    this.buffered -= n;
    return out;
  }
}

export function concat(parts) {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The login travels with every byte inverted.
export function invertedLogin(login) {
  return encodeText(login).map((b) => ~b & 0xff);
}

// A path: count, then per item a 2-byte spare, a length byte and the name.
export function encodePath(names) {
  const items = names.map((n) => encodeText(n).subarray(0, 255));
  const out = [(items.length >> 8) & 0xff, items.length & 0xff];
  for (const item of items) out.push(0, 0, item.length, ...item);
  return Uint8Array.from(out);
}

// userListEntry := userID:u16 iconID:u16 flags:u16 nameLength:u16 name
export function decodeUserEntry(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const nameLength = view.getUint16(6);
  return {
    id: view.getUint16(0),
    icon: view.getUint16(2),
    flags: view.getUint16(4),
    name: decodeText(bytes.subarray(8, 8 + nameLength)),
  };
}

// fileListEntry := type:4 creator:4 size:u32 reserved:u32 script:u16 nameLength:u16 name
export function decodeFileEntry(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const nameLength = view.getUint16(18);
  return {
    type: decodeText(bytes.subarray(0, 4)),
    creator: decodeText(bytes.subarray(4, 8)),
    size: view.getUint32(8),
    name: decodeText(bytes.subarray(20, 20 + nameLength)),
  };
}

// date := year:u16 msecs:u16 seconds:u32 (since 1 January of the year, local time)
export function decodeDate(bytes) {
  if (bytes.length < 8) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, 8);
  const year = view.getUint16(0);
  if (year === 0) return null;
  return new Date(year, 0, 1, 0, 0, view.getUint32(4));
}

// newsItem := bundle (2) | category (3); returns { kind, name, count }.
export function decodeNewsItem(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const kind = view.getUint16(0);
  const count = view.getUint16(2);
  const nameAt = kind === 3 ? 4 + 16 + 8 : 4;
  const nameLength = bytes[nameAt] ?? 0;
  const name = decodeText(bytes.subarray(nameAt + 1, nameAt + 1 + nameLength));
  return { kind: kind === 3 ? 'category' : 'bundle', name, count };
}

// articleList := 0:u32 count:u32 0:u8 0:u8 article{count}
export function decodeArticleList(bytes) {
  const articles = [];
  if (bytes.length < 10) return articles;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const count = view.getUint32(4);
  let at = 10;
  for (let i = 0; i < count && at + 22 <= bytes.length; i++) {
    const id = view.getUint32(at);
    const date = decodeDate(bytes.subarray(at + 4, at + 12));
    const parent = view.getUint32(at + 12);
    const flavourCount = view.getUint16(at + 20);
    at += 22;
    const titleLength = bytes[at];
    const title = decodeText(bytes.subarray(at + 1, at + 1 + titleLength));
    at += 1 + titleLength;
    const posterLength = bytes[at];
    const poster = decodeText(bytes.subarray(at + 1, at + 1 + posterLength));
    at += 1 + posterLength;
    for (let f = 0; f < flavourCount; f++) at += 1 + bytes[at] + 2;
    articles.push({ id, date, parent, title, poster });
  }
  return articles;
}

// resume := "RFLT" version:u16 reserved:34 entryCount:u16 entry{...}; the
// DATA entry's held bytes, or 0.
export function decodeResumeHeld(bytes) {
  if (bytes.length < 42) return 0;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const count = view.getUint16(40);
  for (let i = 0, at = 42; i < count && at + 16 <= bytes.length; i++, at += 16) {
    if (decodeText(bytes.subarray(at, at + 4)) === 'DATA') return view.getUint32(at + 4);
  }
  return 0;
}

export function hexRef(bytes) {
  return Array.from(bytes.subarray(0, 4), (b) => b.toString(16).padStart(2, '0')).join('');
}

// One TRTP session over a byte pipe: the handshake, requests with their
// transaction ids and replies, the log-in, and what the server sends of its
// own accord. The pipe is anything with send(bytes) and close() that calls
// session.receive(bytes) and session.closed(reason): a WebSocket in the page,
// a TCP socket in the tests.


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
    // Called with every transaction the server sends of its own accord,
    // after its handlers.
    this.onTransaction = null;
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
    this.onTransaction?.(t);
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

  // Resolves with { access, agreement, noAgreement } once the server has
  // taken the log-in. The nickname, icon and options go with the answer to
  // the agreement, never with tran_Login: the server offers a client of this
  // version its banner (tran_ShowBanner) only after that answer.
  async logIn({ login, password, nickname, icon, options = 0, autoResponse = '' }) {
    await this.handshake;
    const fields = new FieldWriter();
    if (login) fields.bytes(field.UserLogin, invertedLogin(login));
    if (password) fields.text(field.UserPassword, password);
    fields.int(field.ClientVersion, kClientVersion);
    const agreement = new Promise((resolve) => this.on(tran.ShowAgreement, resolve));
    const access = new Promise((resolve) => this.on(tran.UserAccess, resolve));
    await this.request(tran.Login, fields);
    const shown = await agreement;
    const accept = new FieldWriter()
      .text(field.UserName, nickname)
      .int(field.UserIconID, icon)
      .int(field.Options, options);
    if (autoResponse) accept.text(field.AutoResponse, autoResponse);
    await this.request(tran.AgreementAccepted, accept);
    const accessFields = await access;
    return {
      access: accessFields.bytes(field.UserAccess),
      agreement: shown.text(field.Data),
      noAgreement: shown.int(field.NoAgreement) === 1,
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
