// The page's protocol library on its own, without a browser: texts, field
// lists and the cutting of the stream into transactions.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { FieldList, FieldWriter, PartReader, decodeText, encodeText, encodeTransaction, invertedLogin } from '../../web/js/trtp.js';

describe('Mac Roman texts', () => {
  const cases = [
    { text: 'plain', bytes: [0x70, 0x6c, 0x61, 0x69, 0x6e] },
    { text: 'é', bytes: [0x8e] },
    { text: '€', bytes: [0xdb] },
    { text: 'ÿ', bytes: [0xd8] },
    { text: '\uf8ff', bytes: [0xf0] },
    { text: 'a\nb', bytes: [0x61, 0x0d, 0x62] },
  ];
  for (const { text, bytes } of cases) {
    test(`${JSON.stringify(text)} is ${bytes.map((b) => b.toString(16)).join(' ')} both ways`, () => {
      assert.deepEqual([...encodeText(text)], bytes);
      assert.equal(decodeText(Uint8Array.from(bytes)), text);
    });
  }

  test('what Mac Roman cannot say is sent as "?", a decomposed accent as its one character, CR LF as one CR', () => {
    assert.deepEqual([...encodeText('☕')], [0x3f]);
    assert.deepEqual([...encodeText('e\u0301')], [0x8e]);
    assert.deepEqual([...encodeText('a\r\nb')], [0x61, 0x0d, 0x62]);
    assert.equal(decodeText(Uint8Array.from([0x61, 0x0d, 0x0a, 0x62])), 'a\nb');
  });

  test('every byte reads as a character that writes back as the same byte', () => {
    const all = Uint8Array.from({ length: 256 }, (_, b) => b).filter((b) => b !== 0x0a && b !== 0x0d);
    assert.deepEqual([...encodeText(decodeText(all))], [...all]);
  });
});

describe('field lists', () => {
  test('integers take 2 bytes below 65536 and 4 from there; the login goes inverted', () => {
    const list = new FieldList(new FieldWriter().int(1, 65535).int(2, 65536).bytes(3, invertedLogin('ab')).encode());
    assert.deepEqual(list.fields.map(([id, data]) => [id, data.length]), [[1, 2], [2, 4], [3, 2]]);
    assert.equal(list.int(1), 65535);
    assert.equal(list.int(2), 65536);
    assert.deepEqual([...list.bytes(3)], [0x9e, 0x9d]);
    assert.equal(list.int(99), 0);
    assert.equal(list.text(99), '');
  });
});

describe('the stream cut into transactions', () => {
  const first = encodeTransaction({ type: 106, id: 7, data: new FieldWriter().text(101, 'héllo').encode() });
  const second = encodeTransaction({ type: 0, id: 8, isReply: 1, error: 1, data: new FieldWriter().text(100, 'No.').encode() });
  const stream = Uint8Array.from([...first, ...second]);

  test('two transactions arrive whole wherever the bytes are cut', () => {
    for (let cut = 0; cut <= stream.length; cut++) {
      const reader = new PartReader();
      const got = [...reader.push(stream.subarray(0, cut)), ...reader.push(stream.subarray(cut))];
      assert.deepEqual(got.map((t) => [t.type, t.id, t.isReply, t.error]), [[106, 7, 0, 0], [0, 8, 1, 1]], `cut at ${cut}`);
      assert.equal(got[0].fields.text(101), 'héllo');
      assert.equal(got[1].fields.text(100), 'No.');
    }
  });

  test('one byte at a time, too', () => {
    const reader = new PartReader();
    const got = [];
    for (const b of stream) got.push(...reader.push(Uint8Array.of(b)));
    assert.equal(got.length, 2);
  });

  test('the parts of one transaction are joined by their id', () => {
    const data = new FieldWriter().text(101, 'x'.repeat(40)).encode();
    const part = (slice) => {
      const bytes = encodeTransaction({ type: 106, id: 3, data: slice });
      new DataView(bytes.buffer).setUint32(12, data.length); // the whole's size
      return bytes;
    };
    const reader = new PartReader();
    assert.deepEqual(reader.push(part(data.subarray(0, 10))), []);
    const [whole] = reader.push(part(data.subarray(10)));
    assert.equal(whole.fields.text(101), 'x'.repeat(40));
  });

  test('a part larger than the server may send ends the session', () => {
    const header = encodeTransaction({ type: 106, id: 1, data: new Uint8Array(0) });
    new DataView(header.buffer).setUint32(16, (1 << 20) + 1);
    assert.throws(() => new PartReader().push(header), /too large/);
  });
});
