// Makes docs/web-client.png (and docs/web-client-phone.png): the page logged
// in on a real server, with a few users and chat lines. Run through
// tests/browser/run.sh's set-up: CV_BUILD_DIR=build node screenshot.js

import path from 'node:path';
import { ServerFolder, kAccounts, kSourceRoot } from './support/server-folder.js';
import { launchBrowser, logIn, openPage } from './support/browser.js';
import { FieldWriter, WireClient, field, tran } from './support/wire-client.js';

const agreement = Buffer.from('Welcome to the Corvane demo server.\rBe kind; files and news are shared by all.');
const server = await new ServerFolder({ agreement }).start();
const browser = await launchBrowser();
const others = [];
try {
  others.push(await WireClient.logIn(server.port, { ...kAccounts.admin, nickname: 'operator', icon: 414 }));
  others.push(await WireClient.logIn(server.port, { nickname: 'marguerite', icon: 190 }));
  const [operator, marguerite] = others;
  const say = async (client, text) => {
    client.send(tran.SendChat, new FieldWriter().text(field.Data, text));
    await new Promise((resolve) => setTimeout(resolve, 150));
  };
  for (const [viewport, name] of [[{ width: 1200, height: 760 }, 'web-client.png'], [{ width: 390, height: 844 }, 'web-client-phone.png']]) {
    const page = await openPage(browser, server, { viewport });
    await logIn(page, { ...kAccounts.alice, nickname: 'alice' });
    await say(operator, 'Morning all. The new release notes are in the news.');
    await say(marguerite, 'Thanks! Downloading the crème brûlée recipe now.');
    await page.fill('#chat-input', 'Hello from the browser');
    await page.press('#chat-input', 'Enter');
    await page.waitForSelector('#chat-log li:has-text("Hello from the browser")');
    await page.screenshot({ path: path.join(kSourceRoot, 'docs', name) });
    await page.context().close();
  }
} finally {
  for (const client of others) client.close();
  await browser.close();
  await server.stop();
}
