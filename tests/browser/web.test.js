// The web client in a real browser against a real server: the page logs in,
// chats with a client on a plain TCP connection, sends and receives private
// messages, moves files through the server's transfer addresses and posts
// news that the wire reads back.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { ServerFolder, kAccounts } from './support/server-folder.js';
import { launchBrowser, logIn, openPage } from './support/browser.js';
import { FieldWriter, WireClient, field, tran } from './support/wire-client.js';
import { decodeArticleList, decodeNewsItem, decodeUserEntry } from '../../web/js/trtp.js';

// A GIF of 2 x 1 pixels, the banner the server offers at log-in.
const kBannerGif = Buffer.from('R0lGODlhAgABAIAAAP8AAAAA/ywAAAAAAgABAAACAkQKADs=', 'base64');

let server;
let browser;
let wire; // an administrator on a plain TCP connection

before(async () => {
  // "Smörgåsbord" in Mac Roman, as the server's own text file holds it.
  const agreement = Buffer.concat([Buffer.from('Welcome to the test server.\rSm'), Buffer.from([0x9a]), Buffer.from('rg'), Buffer.from([0x8c]), Buffer.from('sbord.')]);
  server = await new ServerFolder({ agreement, banner: kBannerGif }).start();
  browser = await launchBrowser();
  wire = await WireClient.logIn(server.port, { ...kAccounts.admin, nickname: 'wire' });
});

after(async () => {
  wire?.close();
  await browser?.close();
  if (server) assert.equal(await server.stop(), 0, 'the server ends by itself, clean');
});

async function userId(nickname) {
  const reply = await wire.request(tran.GetUserList);
  const user = reply.all(field.UserListEntry).map(decodeUserEntry).find((u) => u.name === nickname);
  assert.ok(user, `${nickname} is in the user list`);
  return user.id;
}

function chatLineWith(text) {
  return (f) => f.text(field.Data).includes(text);
}

describe('log-in', () => {
  const cases = [
    { who: 'the guest', settings: { nickname: 'visitor' }, admin: false, upload: false },
    { who: 'a user', settings: { ...kAccounts.alice, nickname: 'alice-web' }, admin: false, upload: true },
    { who: 'an administrator', settings: { ...kAccounts.admin, nickname: 'boss' }, admin: true, upload: true },
  ];
  for (const { who, settings, admin, upload } of cases) {
    test(`${who} logs in, warned of plain HTTP before, and sees the agreement and the user list after`, async () => {
      const page = await openPage(browser, server);
      assert.equal(await page.isVisible('#plain-warning'), true);
      await logIn(page, settings);
      await page.waitForSelector(`#user-list li:has-text("${settings.nickname}")`);
      await page.waitForSelector('#user-list li:has-text("wire")');
      assert.equal(await page.textContent('#agreement'), 'Welcome to the test server.\nSmörgåsbord.');
      // What the account may not do is not offered.
      assert.equal(await page.isVisible('[data-tab="admin"]'), admin);
      assert.equal(await page.isVisible('#user-list li:has-text("wire") button:has-text("Kick")'), admin);
      await page.click('[data-tab="files"]');
      assert.equal(await page.isVisible('#upload-form'), upload);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test('over https on the same port the page logs in the same, without the warning', async () => {
    const secure = await new ServerFolder({ tls: true }).start();
    try {
      const page = await openPage(browser, secure, { ignoreHTTPSErrors: true });
      assert.equal(await page.isHidden('#plain-warning'), true);
      await logIn(page, { nickname: 'secure' });
      await page.waitForSelector('#user-list li:has-text("secure")');
      await page.context().close();
    } finally {
      assert.equal(await secure.stop(), 0, 'the server ends by itself, clean');
    }
  });

  // More connections than the guards let one address open in a run: the
  // page's files and each log-in's WebSocket.
  test('a browser the flood guards judge like any peer loads the page and logs in again and again', async () => {
    const strict = await new ServerFolder({ trusted: false }).start();
    try {
      const page = await openPage(browser, strict);
      for (let round = 1; round <= 8; round++) {
        await page.goto(strict.url);
        await logIn(page, { nickname: `round${round}` });
        await page.waitForSelector(`#user-list li:has-text("round${round}")`);
        await page.click('#logout');
      }
      await page.context().close();
    } finally {
      assert.equal(await strict.stop(), 0, 'the server ends by itself, clean');
    }
  });

  test('the keyboard alone logs in and sends a line: focus starts in the form, Enter sends', async () => {
    const page = await openPage(browser, server);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('typist');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#app-view:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-input');
    await page.keyboard.type('typed, not clicked');
    await page.keyboard.press('Enter');
    await wire.next(tran.ChatLine, chatLineWith('typist:  typed, not clicked'));
    await page.context().close();
  });

  test('on a phone-sized screen nothing runs off the side', async () => {
    const page = await openPage(browser, server, { viewport: { width: 360, height: 740 } });
    await logIn(page, { nickname: 'phone' });
    for (const tab of ['chat', 'files', 'news']) {
      await page.click(`[data-tab="${tab}"]`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${tab} fits`);
    }
    await page.context().close();
  });

  test('a wrong password is refused with the server\'s text', async () => {
    const page = await openPage(browser, server);
    await page.fill('#login', 'alice');
    await page.fill('#password', 'not-her-password');
    await page.press('#password', 'Enter');
    await page.waitForSelector('#login-error:has-text("Incorrect login.")');
    assert.equal(await page.isHidden('#app-view'), true);
    await page.context().close();
  });
});

describe('banner', () => {
  test('after log-in the banner shows as an image, with its alt text, fetched through its grant', async () => {
    const page = await openPage(browser, server);
    await logIn(page, { nickname: 'banner-fan' });
    const image = await page.waitForSelector('#banner img');
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, image);
    assert.deepEqual(await image.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [2, 1]);
    assert.ok((await image.getAttribute('alt')).length > 0, 'the image says what it is');
    assert.match(await image.getAttribute('src'), /^\/transfer\/[0-9a-f]{8}$/);
    assert.match(server.output(), /Download banner complete/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a banner that cannot be fetched is said quietly and the page goes on', async () => {
    const page = await openPage(browser, server);
    await page.route('**/transfer/*', (route) => route.fulfill({ status: 404, body: '' }));
    await logIn(page, { nickname: 'no-banner' });
    await page.waitForSelector('#banner .note');
    assert.equal(await page.isVisible('#banner img'), false);
    assert.equal(await page.textContent('#login-error'), '');
    await page.waitForSelector('#user-list li:has-text("no-banner")');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('chat and messages', () => {
  let page;
  before(async () => {
    page = await openPage(browser, server);
    await logIn(page, { nickname: 'chatter', autoResponse: 'Back in five minutes' });
  });
  after(() => page.context().close());

  test('a line from the page reaches the wire, and one from the wire shows in the page, accents and all', async () => {
    await page.fill('#chat-input', 'Grüße, café ☕ ok');
    await page.press('#chat-input', 'Enter');
    const line = await wire.next(tran.ChatLine, chatLineWith('Grüße'));
    // A character Mac Roman lacks travels as "?".
    assert.match(line.text(field.Data), /chatter:  Grüße, café \? ok$/);

    wire.send(tran.SendChat, new FieldWriter().text(field.Data, 'Smörgåsbord for everyone'));
    await page.waitForSelector('#chat-log li:has-text("wire:  Smörgåsbord for everyone")');
  });

  test('a private message from the wire shows in the page and is answered automatically; a reply from the page arrives', async () => {
    const pageUser = await userId('chatter');
    const fields = new FieldWriter().int(field.UserID, pageUser).int(field.Options, 1).text(field.Data, 'Are you there?');
    await wire.request(tran.SendPrivateMessage, fields);
    const auto = await wire.next(tran.ServerMessage, (f) => f.int(field.Options) === 4);
    assert.equal(auto.text(field.Data), 'Back in five minutes');

    await page.click('[data-tab="messages"]');
    await page.waitForSelector('#message-log li:has-text("wire: Are you there?")');
    await page.click('#message-log li:has-text("Are you there?") button:has-text("Reply")');
    await page.fill('#ask textarea', 'Yes, from the browser');
    await page.click('#ask button[type="submit"]');
    const reply = await wire.next(tran.ServerMessage, (f) => f.text(field.Data) === 'Yes, from the browser');
    assert.equal(reply.text(field.QuotedText), 'Are you there?');
  });
});

describe('files', () => {
  let page;
  const content = crypto.randomBytes(3 * 1024 * 1024 + 17);
  const uploaded = crypto.randomBytes(700 * 1024 + 3);

  before(async () => {
    fs.writeFileSync(path.join(server.files, 'sample.bin'), content);
    await wire.request(tran.NewFolder, new FieldWriter().path(field.FilePath, []).text(field.FileName, 'Crème brûlée'));
    page = await openPage(browser, server);
    await logIn(page, { ...kAccounts.alice, nickname: 'mover' });
    await page.click('[data-tab="files"]');
    await page.waitForSelector('#file-list tr[data-name="sample.bin"]');
  });
  after(() => page.context().close());

  test('a name the wire made in Mac Roman shows in the page as written', async () => {
    assert.equal(await page.textContent('#file-list tr[data-name="Crème brûlée"] td:first-child'), 'Crème brûlée/');
  });

  test('a file downloaded through the page equals the file', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('tr[data-name="sample.bin"] button:has-text("Download")'),
    ]);
    assert.equal(download.suggestedFilename(), 'sample.bin');
    const saved = await download.path();
    assert.ok(fs.readFileSync(saved).equals(content));
  });

  // The address the page was granted, with the browser kept from fetching it
  // (the page's own click on the download link does nothing for once).
  async function grantedAddress() {
    const before = await page.locator('#transfers li').count();
    await page.evaluate(() => {
      window.savedClick = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = () => {};
    });
    await page.click('tr[data-name="sample.bin"] button:has-text("Download")');
    await page.waitForFunction((n) => document.querySelectorAll('#transfers li').length > n, before);
    await page.evaluate(() => {
      HTMLAnchorElement.prototype.click = window.savedClick;
    });
    return new URL(await page.getAttribute('#transfers li:first-child a', 'href'), server.url);
  }

  test('a download broken halfway is resumed with a Range request', async () => {
    const half = Math.floor(content.length / 2);
    const first = await grantedAddress();
    const broken = new AbortController();
    const response = await fetch(first, { signal: broken.signal });
    assert.equal(response.status, 200);
    const reader = response.body.getReader();
    const got = [];
    let held = 0;
    while (held < half) {
      const { value, done } = await reader.read();
      if (done) break;
      got.push(value);
      held += value.length;
    }
    broken.abort();
    const start = Buffer.concat(got).subarray(0, half);

    const second = await grantedAddress();
    const rest = await fetch(second, { headers: { Range: `bytes=${half}-` } });
    assert.equal(rest.status, 206);
    const whole = Buffer.concat([start, Buffer.from(await rest.arrayBuffer())]);
    assert.ok(whole.equals(content));
  });

  test('an upload from the page arrives whole, its progress full', async () => {
    // A user uploads into the folder for uploads only.
    await page.click('#file-list button:has-text("Uploads/")');
    await page.waitForSelector('#file-path button:has-text("Uploads")');
    await page.setInputFiles('#upload-file', { name: 'from-page.bin', mimeType: 'application/octet-stream', buffer: uploaded });
    await page.click('#upload-form button[type="submit"]');
    await page.waitForSelector('#transfers li:has-text("from-page.bin") .transfer-state:has-text("done")');
    assert.equal(await page.$eval('#transfers li:has-text("from-page.bin") progress', (p) => p.value === p.max), true);
    assert.ok(fs.readFileSync(path.join(server.files, 'Uploads', 'from-page.bin')).equals(uploaded));
    await page.waitForSelector('#file-list tr[data-name="from-page.bin"]');
  });
  // Half an upload sent over HTTP from the wire's address, then broken off.
  async function brokenUpload(folder, name, bytes) {
    const grant = await wire.request(tran.UploadFile, new FieldWriter().path(field.FilePath, folder).text(field.FileName, name)
      .int(field.TransferSize, bytes.length + 40));
    const ref = Buffer.from(grant.bytes(field.RefNum)).toString('hex');
    await new Promise((resolve) => {
      const request = http.request(new URL(`/transfer/${ref}`, server.url), {
        method: 'PUT', localAddress: '127.0.0.2', headers: { 'Content-Length': bytes.length },
      });
      request.on('error', resolve);
      request.write(bytes.subarray(0, bytes.length / 2), () => setTimeout(() => {
        request.destroy();
        resolve();
      }, 200));
    });
  }

  test('an upload broken halfway is resumed from the page where the server\'s copy ends', async () => {
    const whole = crypto.randomBytes(400 * 1024);
    await brokenUpload(['Uploads'], 'resumed.bin', whole);
    await page.click('#file-path button:has-text("Uploads")');
    await page.setInputFiles('#upload-file', { name: 'resumed.bin', mimeType: 'application/octet-stream', buffer: whole });
    await page.check('#upload-resume');
    const put = page.waitForRequest((r) => r.method() === 'PUT');
    await page.click('#upload-form button[type="submit"]');
    const from = Number(/^bytes (\d+)-\*\/\*$/.exec((await put).headers()['content-range'])?.[1]);
    assert.ok(from > 0 && from < whole.length, `resumed from byte ${from}`);
    await page.waitForSelector('#transfers li:has-text("resumed.bin") .transfer-state:has-text("done")');
    assert.ok(fs.readFileSync(path.join(server.files, 'Uploads', 'resumed.bin')).equals(whole));
  });
});

describe('news', () => {
  test('a thread posted from the page is read over the wire', async () => {
    await wire.request(tran.NewNewsCategory, new FieldWriter().path(field.NewsPath, []).text(field.NewsCategoryName, 'Général'));
    const page = await openPage(browser, server);
    await logIn(page, { ...kAccounts.alice, nickname: 'poster' });
    await page.click('[data-tab="news"]');
    await page.click('#news-items button:has-text("Général")');
    await page.fill('#news-title', 'Über the page');
    await page.fill('#news-text', 'First line\nsecond line, naïve');
    await page.click('#news-form button[type="submit"]');
    await page.waitForSelector('#news-articles button:has-text("Über the page")');

    // The server names a category by its name and the extension of its file.
    const folder = await wire.request(tran.GetNewsCategories, new FieldWriter().path(field.NewsPath, []));
    const category = folder.all(field.NewsItem).map(decodeNewsItem).find((item) => item.name.startsWith('Général'));
    const list = await wire.request(tran.GetNewsArticleList, new FieldWriter().path(field.NewsPath, [category.name]));
    const [article] = decodeArticleList(list.bytes(field.NewsArticleList));
    assert.equal(article.title, 'Über the page');
    const read = await wire.request(tran.GetNewsArticle,
      new FieldWriter().path(field.NewsPath, [category.name]).int(field.NewsArticleID, article.id).text(field.NewsDataFlavor, 'text/plain'));
    assert.equal(read.text(field.NewsArticleData), 'First line\nsecond line, naïve');
    await page.context().close();
  });

  test('a thread from the wire inside a bundle is read in the page, and the reply posted there hangs under it', async () => {
    await wire.request(tran.NewNewsBundle, new FieldWriter().path(field.NewsPath, []).text(field.FileName, 'Archive'));
    await wire.request(tran.NewNewsCategory, new FieldWriter().path(field.NewsPath, ['Archive']).text(field.NewsCategoryName, 'Old'));
    const bundle = await wire.request(tran.GetNewsCategories, new FieldWriter().path(field.NewsPath, ['Archive']));
    const categoryPath = ['Archive', bundle.all(field.NewsItem).map(decodeNewsItem)[0].name];
    await wire.request(tran.PostNewsArticle, new FieldWriter().path(field.NewsPath, categoryPath).int(field.NewsArticleID, 0)
      .text(field.NewsArticleTitle, 'From the wire').int(field.NewsArticleFlags, 0).text(field.NewsDataFlavor, 'text/plain')
      .text(field.NewsArticleData, 'Read me'));

    const page = await openPage(browser, server);
    await logIn(page, { ...kAccounts.alice, nickname: 'replier' });
    await page.click('[data-tab="news"]');
    await page.click('#news-items button:has-text("Archive/")');
    await page.click('#news-items button:has-text("Old")');
    await page.click('#news-articles button:has-text("From the wire")');
    await page.waitForSelector('#news-article pre:has-text("Read me")');
    await page.click('#news-article button:has-text("Reply")');
    await page.fill('#news-text', 'Read it');
    await page.click('#news-form button[type="submit"]');
    await page.waitForSelector('#news-articles li.depth-1 button:has-text("Re: From the wire")');

    const list = await wire.request(tran.GetNewsArticleList, new FieldWriter().path(field.NewsPath, categoryPath));
    const articles = decodeArticleList(list.bytes(field.NewsArticleList));
    const thread = articles.find((a) => a.title === 'From the wire');
    const reply = articles.find((a) => a.title === 'Re: From the wire');
    assert.equal(reply.parent, thread.id);
    await page.context().close();
  });
});

describe('private chats and administration', () => {
  test('a private chat made in the page: the wire is invited, joins, and lines and the subject pass both ways', async () => {
    const page = await openPage(browser, server);
    await logIn(page, { nickname: 'host' });
    await page.click('#user-list li:has-text("wire") button:has-text("Chat")');
    const invite = await wire.next(tran.InviteToPrivateChat, (f) => f.text(field.UserName) === 'host');
    const chatId = invite.int(field.ChatID);
    await wire.request(tran.JoinPrivateChat, new FieldWriter().int(field.ChatID, chatId));
    const room = `.room[data-chat-id="${chatId}"]`;
    await page.waitForSelector(`${room} .log li:has-text("wire joined")`);

    wire.send(tran.SendChat, new FieldWriter().text(field.Data, 'Only for you').int(field.ChatID, chatId));
    await page.waitForSelector(`${room} .log li:has-text("wire:  Only for you")`);
    await page.fill(`${room} form input`, 'Only for you too');
    await page.press(`${room} form input`, 'Enter');
    const line = await wire.next(tran.ChatLine, chatLineWith('Only for you too'));
    assert.equal(line.int(field.ChatID), chatId);

    wire.send(tran.SetChatSubject, new FieldWriter().int(field.ChatID, chatId).text(field.ChatSubject, 'Plans à deux'));
    await page.waitForSelector(`${room} .subject:has-text("Plans à deux")`);
    await page.context().close();
  });

  test('a broadcast shows in the page; an administrator in the page disconnects a user', async () => {
    const page = await openPage(browser, server);
    await logIn(page, { ...kAccounts.admin, nickname: 'chief' });
    await wire.request(tran.Broadcast, new FieldWriter().text(field.Data, 'Server restarts at noon'));
    await page.waitForSelector('#broadcast:has-text("Server restarts at noon")');

    const victim = await WireClient.logIn(server.port, { nickname: 'victim' });
    const closed = new Promise((resolve) => victim.socket.once('close', resolve));
    await page.click('#user-list li:has-text("victim") button:has-text("Kick")');
    await page.click('#ask button[type="submit"]');
    await closed;
    await page.waitForSelector('#user-list li:has-text("victim")', { state: 'detached' });
    await page.context().close();
  });
});
