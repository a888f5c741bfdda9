// The bytes of a TRTP session: the handshake, transaction parts, field lists
// and the records several transactions share. Nothing here knows of sockets:
// PartReader is fed whatever arrives, cut anywhere, and hands out whole
// transactions.

import { decodeText, encodeText } from './macroman.js';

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
