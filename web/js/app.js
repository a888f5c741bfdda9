// The page: connects to the server's /trtp WebSocket, logs in, and wires
// the sections (chat and private chats, messages, files, news, settings,
// administration) to the session.

import { FieldWriter, ReplyError, Session, access, clientOption, decodeUserEntry, field, hasAccess, messageKind, tran, userFlag } from './trtp.js';
import { $, FilesView, NewsView, RoomsView, ask, clear, confirmAction, el, showBanner } from './views.js';

const state = {
  session: null,
  access: new Uint8Array(8),
  users: new Map(), // id -> { id, icon, flags, name }
  settings: null,
};

export function showError(error) {
  const text = error instanceof Error ? error.message : String(error);
  $('#error').textContent = text;
  if (!(error instanceof ReplyError)) console.error(error);
}

function setStatus(text) {
  $('#status').textContent = text;
}

function can(bit) {
  return hasAccess(state.access, bit);
}

// ---------------------------------------------------------------------------
// Connecting

function openPipe(session) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(`${scheme}//${location.host}/trtp`);
  socket.binaryType = 'arraybuffer';
  const queued = [];
  const pipe = {
    send(bytes) {
      if (socket.readyState === WebSocket.OPEN) socket.send(bytes);
      else queued.push(bytes);
    },
    close() {
      socket.close();
    },
  };
  socket.onopen = () => {
    for (const bytes of queued.splice(0)) socket.send(bytes);
  };
  socket.onmessage = (event) => session().receive(new Uint8Array(event.data));
  socket.onclose = () => session().closed('The connection to the server closed.');
  socket.onerror = () => session().closed('The server cannot be reached.');
  return pipe;
}

function readLoginForm() {
  let options = 0;
  if ($('#refuse-messages').checked) options |= clientOption.refuseMessages;
  if ($('#refuse-chats').checked) options |= clientOption.refuseChats;
  const autoResponse = $('#auto-response').value;
  if (autoResponse) options |= clientOption.autoResponse;
  return {
    login: $('#login').value.trim(),
    password: $('#password').value,
    nickname: $('#nickname').value.trim() || 'web guest',
    icon: Number($('#icon').value) || 128,
    options,
    autoResponse,
  };
}

async function connect(event) {
  event.preventDefault();
  $('#login-error').textContent = '';
  const settings = readLoginForm();
  let session = null;
  session = new Session(openPipe(() => session));
  state.session = session;
  listen(session);
  setStatus('Connecting…');
  try {
    const result = await session.logIn(settings);
    state.access = result.access;
    state.settings = settings;
    $('#password').value = '';
    enterApp(result, settings);
  } catch (error) {
    state.session = null; // what the closing says must not hide why
    session.close();
    $('#login-error').textContent = error.message;
    setStatus('Not connected');
  }
}

function enterApp(result, settings) {
  $('#login-view').hidden = true;
  $('#app-view').hidden = false;
  $('#logout').hidden = false;
  setStatus(`Connected as ${settings.nickname}`);
  const agreement = $('#agreement');
  agreement.textContent = result.noAgreement ? '' : result.agreement;
  agreement.hidden = !agreement.textContent;
  fillSettings(settings);
  applyAccess();
  loadUsers();
  files.open([]);
  news.open([]);
  $('#chat-input').focus();
}

function applyAccess() {
  const admin = can(access.DisconnectUser) || can(access.Broadcast);
  $('[data-tab="admin"]').hidden = !admin;
  $('#broadcast-form').hidden = !can(access.Broadcast);
  files.applyAccess(can);
  news.applyAccess(can);
  renderUsers();
}

function leave(reason) {
  state.partingWords = '';
  $('#app-view').hidden = true;
  $('#login-view').hidden = false;
  $('#logout').hidden = true;
  setStatus(reason || 'Not connected');
  $('#login-error').textContent = reason || '';
  state.users.clear();
  clear($('#banner'));
  $('#banner').hidden = true;
  clear($('#chat-log'));
  clear($('#message-log'));
  rooms.reset();
  $('#login').focus();
}

// ---------------------------------------------------------------------------
// What the server sends of its own accord

function listen(session) {
  session.onClose = (reason) => {
    if (state.session === session) leave(state.partingWords || reason);
  };
  session.on(tran.UserChanged, (f) => {
    const id = f.int(field.UserID);
    state.users.set(id, {
      id,
      icon: f.int(field.UserIconID),
      flags: f.int(field.UserFlags),
      name: f.text(field.UserName),
    });
    renderUsers();
  });
  session.on(tran.UserLeft, (f) => {
    state.users.delete(f.int(field.UserID));
    renderUsers();
  });
  session.on(tran.UserAccess, (f) => {
    if (!$('#app-view').hidden) {
      state.access = f.bytes(field.UserAccess);
      applyAccess();
    }
  });
  session.on(tran.ChatLine, (f) => {
    const chatId = f.int(field.ChatID);
    if (chatId) rooms.line(chatId, f.text(field.Data));
    else addChatLines($('#chat-log'), f.text(field.Data));
  });
  session.on(tran.ServerMessage, (f) => addMessage(f));
  session.on(tran.Broadcast, (f) => {
    const from = f.text(field.UserName);
    const text = from ? `${from}: ${f.text(field.Data)}` : f.text(field.Data);
    const banner = $('#broadcast');
    banner.textContent = `Broadcast — ${text}`;
    banner.hidden = false;
    addNotice($('#chat-log'), `Broadcast — ${text}`, 'broadcast-line');
  });
  // The operator's parting words stay shown once the connection closes.
  session.on(tran.DisconnectMessage, (f) => {
    state.partingWords = f.text(field.Data);
  });
  session.on(tran.InviteToPrivateChat, (f) => rooms.invited(f));
  session.on(tran.ChatUserJoined, (f) => rooms.joined(f));
  session.on(tran.ChatUserLeft, (f) => rooms.left(f));
  session.on(tran.ChatSubjectChanged, (f) => rooms.subject(f));
  session.on(tran.DownloadQueueUpdate, (f) => files.queueUpdate(f));
  session.on(tran.ShowBanner, (f) => showBanner(session, f, $('#banner'), () => state.session === session));
}

// ---------------------------------------------------------------------------
// Users

async function loadUsers() {
  try {
    const reply = await state.session.request(tran.GetUserList);
    state.users.clear();
    for (const entry of reply.all(field.UserListEntry)) {
      const user = decodeUserEntry(entry);
      state.users.set(user.id, user);
    }
    renderUsers();
  } catch (error) {
    showError(error);
  }
}

// An icon number is drawn as a badge whose colour follows the number, so
// that the same icon looks the same to everyone.
function iconBadge(user) {
  const hue = (user.icon * 47) % 360;
  const badge = el('span', { className: `icon hue-${Math.floor(hue / 30)}`, title: `icon ${user.icon}`, 'aria-hidden': 'true' });
  badge.textContent = (user.name.trim()[0] || '?').toUpperCase();
  return badge;
}

function userStatus(user) {
  const parts = [];
  if (user.flags & userFlag.admin) parts.push('administrator');
  if (user.flags & userFlag.away) parts.push('away');
  if (user.flags & userFlag.refusesMessages) parts.push('no messages');
  if (user.flags & userFlag.refusesChats) parts.push('no chats');
  return parts.join(', ');
}

// A burst of arrivals (a server full of users logging in again) draws the
// list once per frame, not once per user.
function renderUsers() {
  if (state.renderPending) return;
  state.renderPending = true;
  requestAnimationFrame(() => {
    state.renderPending = false;
    drawUsers();
  });
}

function drawUsers() {
  const list = clear($('#user-list'));
  const users = [...state.users.values()].sort((a, b) => a.id - b.id);
  $('#user-count').textContent = `(${users.length})`;
  for (const user of users) {
    const status = userStatus(user);
    const classes = ['user'];
    if (user.flags & userFlag.admin) classes.push('admin');
    if (user.flags & userFlag.away) classes.push('away');
    const buttons = [
      el('button', { type: 'button', text: 'Message', title: `Message ${user.name}`, onclick: () => sendMessage(user) }),
      el('button', { type: 'button', text: 'Chat', title: `Private chat with ${user.name}`, onclick: () => rooms.create(user) }),
    ];
    if (can(access.GetClientInfo)) {
      buttons.push(el('button', { type: 'button', text: 'Info', title: `About ${user.name}`, onclick: () => userInfo(user) }));
    }
    if (can(access.DisconnectUser)) {
      buttons.push(
        el('button', { type: 'button', text: 'Kick', title: `Disconnect ${user.name}`, onclick: () => disconnect(user, 0) }),
        el('button', { type: 'button', text: 'Ban', title: `Ban ${user.name}`, onclick: () => disconnect(user, 1) }),
      );
    }
    list.append(
      el('li', { className: classes.join(' '), 'data-user-id': String(user.id) },
        iconBadge(user),
        el('span', { className: 'name', text: user.name }),
        status ? el('span', { className: 'flags', text: status }) : null,
        el('span', { className: 'user-actions' }, buttons),
      ),
    );
  }
  rooms.usersChanged(state.users);
}

async function sendMessage(user, quoted = '') {
  const answer = await ask(`Message to ${user.name}`, [{ label: 'Message', multiline: true }]);
  if (!answer || !answer[0]) return;
  const fields = new FieldWriter().int(field.UserID, user.id).int(field.Options, messageKind.message).text(field.Data, answer[0]);
  if (quoted) fields.text(field.QuotedText, quoted);
  try {
    await state.session.request(tran.SendPrivateMessage, fields);
    addNotice($('#message-log'), `To ${user.name}: ${answer[0]}`, 'sent');
  } catch (error) {
    showError(error);
  }
}

async function userInfo(user) {
  try {
    const reply = await state.session.request(tran.GetClientInfo, new FieldWriter().int(field.UserID, user.id));
    $('#file-info').textContent = '';
    addNotice($('#message-log'), `About ${reply.text(field.UserName) || user.name}:\n${reply.text(field.Data)}`, 'info');
    selectTab('messages');
  } catch (error) {
    showError(error);
  }
}

async function disconnect(user, option) {
  const title = option === 0 ? `Disconnect ${user.name}?` : `Ban ${user.name} for a while?`;
  const fieldsAsked = option === 0 ? [] : [{ label: 'Reason (optional)' }];
  const answer = await ask(title, fieldsAsked);
  if (answer === null) return;
  const fields = new FieldWriter().int(field.UserID, user.id).int(field.Options, option);
  if (answer[0]) fields.text(field.Data, answer[0]);
  try {
    await state.session.request(tran.DisconnectUser, fields);
  } catch (error) {
    showError(error);
  }
}

// ---------------------------------------------------------------------------
// Chat and messages

// A chat line arrives with its prefix; each "\n" starts one shown line.
export function addChatLines(log, text) {
  for (const line of text.replace(/^\n/, '').split('\n')) {
    log.append(el('li', { text: line }));
  }
  trimLog(log);
  log.scrollTop = log.scrollHeight;
}

export function addNotice(log, text, className) {
  log.append(el('li', { className, text }));
  trimLog(log);
  log.scrollTop = log.scrollHeight;
}

// A page left open for days keeps the last lines only.
function trimLog(log) {
  while (log.childElementCount > 2000) log.firstElementChild.remove();
}

function sendChat(event) {
  event.preventDefault();
  const input = $('#chat-input');
  if (!input.value) return;
  const fields = new FieldWriter().text(field.Data, input.value);
  if ($('#chat-action').checked) fields.int(field.ChatOptions, 1);
  state.session.send(tran.SendChat, fields);
  input.value = '';
}

function addMessage(f) {
  const log = $('#message-log');
  const from = f.text(field.UserName);
  const text = f.text(field.Data);
  if (!f.has(field.UserID)) {
    addNotice(log, `Server: ${text}`, 'server');
  } else {
    const kind = f.int(field.Options);
    const user = { id: f.int(field.UserID), name: from };
    const label = {
      [messageKind.refusesMessages]: `${from} refuses private messages`,
      [messageKind.refusesChats]: `${from} refuses private chats`,
      [messageKind.autoResponse]: `${from} (automatic response): ${text}`,
    }[kind] ?? `${from}: ${text}`;
    const quoted = f.text(field.QuotedText);
    log.append(
      el('li', { className: kind === messageKind.autoResponse ? 'auto' : 'received' },
        quoted ? el('q', { text: quoted }) : null,
        el('span', { text: label }),
        kind === messageKind.message
          ? el('button', { type: 'button', text: 'Reply', onclick: () => sendMessage(user, text) })
          : null,
      ),
    );
    trimLog(log);
  }
  const tab = $('[data-tab="messages"]');
  if (tab.getAttribute('aria-selected') !== 'true') {
    state.unread = (state.unread ?? 0) + 1;
    $('#unread').textContent = `(${state.unread})`;
  }
}

// ---------------------------------------------------------------------------
// Settings and administration

function fillSettings(settings) {
  $('#set-nickname').value = settings.nickname;
  $('#set-icon').value = settings.icon;
  $('#set-refuse-messages').checked = (settings.options & clientOption.refuseMessages) !== 0;
  $('#set-refuse-chats').checked = (settings.options & clientOption.refuseChats) !== 0;
  $('#set-auto-response').value = settings.autoResponse;
}

function saveSettings(event) {
  event.preventDefault();
  let options = 0;
  if ($('#set-refuse-messages').checked) options |= clientOption.refuseMessages;
  if ($('#set-refuse-chats').checked) options |= clientOption.refuseChats;
  const autoResponse = $('#set-auto-response').value;
  if (autoResponse) options |= clientOption.autoResponse;
  const nickname = $('#set-nickname').value.trim() || state.settings.nickname;
  const icon = Number($('#set-icon').value) || state.settings.icon;
  const fields = new FieldWriter().text(field.UserName, nickname).int(field.UserIconID, icon).int(field.Options, options);
  if (autoResponse) fields.text(field.AutoResponse, autoResponse);
  state.session.send(tran.SetClientInfo, fields);
  state.settings = { ...state.settings, nickname, icon, options, autoResponse };
  setStatus(`Connected as ${nickname}`);
}

async function broadcast(event) {
  event.preventDefault();
  const input = $('#broadcast-input');
  if (!input.value) return;
  try {
    await state.session.request(tran.Broadcast, new FieldWriter().text(field.Data, input.value));
    input.value = '';
  } catch (error) {
    showError(error);
  }
}

// ---------------------------------------------------------------------------
// Tabs

function selectTab(name) {
  $('#error').textContent = '';
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    const selected = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    $(`#tab-${tab.dataset.tab}`).hidden = !selected;
  }
  if (name === 'messages') {
    state.unread = 0;
    $('#unread').textContent = '';
  }
}

// Arrow keys move between the tabs; Tab leaves the tab list.
function tabKeys(event) {
  if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
  const tabs = [...document.querySelectorAll('[role="tab"]')].filter((t) => !t.hidden);
  const at = tabs.indexOf(document.activeElement);
  if (at < 0) return;
  const next = tabs[(at + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
  selectTab(next.dataset.tab);
  next.focus();
}

// ---------------------------------------------------------------------------

const context = {
  session: () => state.session,
  users: () => state.users,
  can,
  showError,
  confirmAction,
};
const files = new FilesView(context);
const news = new NewsView(context);
const rooms = new RoomsView(context);

function start() {
  $('#plain-warning').hidden = location.protocol !== 'http:';
  $('#login-form').addEventListener('submit', connect);
  $('#chat-form').addEventListener('submit', sendChat);
  $('#settings-form').addEventListener('submit', saveSettings);
  $('#broadcast-form').addEventListener('submit', broadcast);
  $('#logout').addEventListener('click', () => {
    const session = state.session;
    state.session = null;
    session?.close();
    leave('Logged out');
  });
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    tab.addEventListener('click', () => selectTab(tab.dataset.tab));
  }
  $('.tabs').addEventListener('keydown', tabKeys);
  selectTab('chat');
  $('#login').focus();
}

start();
