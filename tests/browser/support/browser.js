// Debian's Chromium, headless, driven by playwright-core; nothing downloads a
// browser. CV_CHROMIUM names another Chromium executable.

import { chromium } from 'playwright-core';

const kStepMs = 10000;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // The tests run as root in CI, where Chromium's sandbox cannot start.
    args: ['--no-sandbox'],
  });
}

// A fresh page on the server's web client, its errors kept for the test.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(kStepMs);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto(server.url);
  return page;
}

export async function logIn(page, { login = '', password = '', nickname, autoResponse = '' } = {}) {
  await page.fill('#login', login);
  await page.fill('#password', password);
  if (nickname) await page.fill('#nickname', nickname);
  if (autoResponse) {
    await page.click('details summary');
    await page.fill('#auto-response', autoResponse);
  }
  await page.press('#password', 'Enter');
  await page.waitForSelector('#app-view:not([hidden])');
}
