// The page's sections built on the session: files, news and private chat
// rooms, with the small DOM helpers they share.

import { FieldWriter, access, decodeArticleList, decodeDate, decodeFileEntry, decodeNewsItem, decodeResumeHeld, decodeUserEntry, field, hexRef, tran } from './trtp.js';

// Small helpers for building the page. Texts from the server only ever go
// in as text nodes, never as markup.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

// Asks for one or more texts in a modal dialog (Escape cancels). Resolves
// with the values in order, or null when cancelled.
export function ask(title, fields) {
  const dialog = $('#ask');
  const form = $('#ask-form');
  $('#ask-title').textContent = title;
  const inputs = fields.map(({ label, value = '', multiline = false }) =>
    multiline ? el('textarea', { rows: 5, value }) : el('input', { type: 'text', value }),
  );
  clear($('#ask-fields')).append(
    ...fields.map((f, i) => el('label', {}, f.label, inputs[i])),
  );
  return new Promise((resolve) => {
    const done = (value) => {
      form.removeEventListener('submit', onSubmit);
      dialog.removeEventListener('close', onClose);
      if (dialog.open) dialog.close();
      resolve(value);
    };
    const onSubmit = (event) => {
      event.preventDefault();
      done(inputs.map((i) => i.value));
    };
    const onClose = () => done(null);
    form.addEventListener('submit', onSubmit);
    dialog.addEventListener('close', onClose);
    $('#ask-cancel').onclick = () => done(null);
    dialog.showModal();
    inputs[0]?.focus();
    inputs[0]?.select?.();
  });
}

export function confirmAction(text) {
  return ask(text, []).then((v) => v !== null);
}

export function formatSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
}

// The banner the server offers once the log-in is complete (tran_ShowBanner):
// an image is granted with tran_DownloadBanner and fetched from the grant's
// transfer address by an <img>, inside its link when the server set one; a
// banner that is only an address shows as that link (the page loads no
// image from elsewhere). A banner that cannot be had is said quietly in its
// place: it is a greeting, never in the way.

const kBannerImageKinds = new Set(['JPEG', 'GIFf', 'BMP ', 'PICT']);

// Only web addresses become links: the server's text must not run script
// or open anything else.
function webAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

function linkTo(href, ...children) {
  return el('a', { href, target: '_blank', rel: 'noopener noreferrer' }, ...children);
}

function quietly(place, text) {
  clear(place);
  place.append(el('span', { className: 'note', text }));
  place.hidden = false;
}

// Shows the offer in `place`; `current()` says whether the page still
// belongs to the session that was offered it when the grant comes back.
export async function showBanner(session, offer, place, current = () => true) {
  clear(place);
  place.hidden = true;
  const kind = String.fromCharCode(...offer.bytes(field.BannerKind));
  const link = webAddress(offer.text(field.BannerURL));
  if (kind === 'URL ') {
    if (link) place.append(linkTo(link, link));
    place.hidden = !link;
    return;
  }
  if (!kBannerImageKinds.has(kind)) return;
  let ref;
  try {
    ref = hexRef((await session.request(tran.DownloadBanner)).bytes(field.RefNum));
  } catch (error) {
    if (current()) quietly(place, `No banner: ${error.message}`);
    return;
  }
  if (!current()) return;
  const image = el('img', { src: `/transfer/${ref}`, alt: 'The server’s banner', className: 'banner-image' });
  image.addEventListener('error', () => {
    if (current()) quietly(place, 'The server’s banner cannot be shown here.');
  });
  place.append(link ? linkTo(link, image) : image);
  place.hidden = false;
}

// Browsing the server's files: folders, information, new folder, rename,
// move, alias and delete where the account may; downloads through the
// server's /transfer/REF address (the browser's own download manager shows
// progress and resumes with a Range request) and uploads with progress and
// resume.


const kFolderType = 'fldr';
const kTransferFileOnly = 2; // the file's bytes alone, no flattened stream
const kUploadResume = 1;
const kStreamHeadSize = 24; // "FILP", version, reserved, fork count
const kForkHeadSize = 16; // type, compression, reserved, size

function splitPath(text) {
  return text.split('/').map((s) => s.trim()).filter(Boolean);
}

// What every section shares: the page's context, its session, and a request
// whose refusal is shown to the user (null then) rather than thrown.
class SectionView {
  constructor(context) {
    this.context = context;
  }

  get session() {
    return this.context.session();
  }

  async run(type, fields) {
    try {
      return await this.session.request(type, fields);
    } catch (error) {
      this.context.showError(error);
      return null;
    }
  }

  // The path shown as buttons, the root's label first, each opening its level.
  renderCrumbs(container, rootLabel) {
    const crumbs = clear(container);
    const go = (depth, label) =>
      el('button', { type: 'button', className: 'crumb', text: label, onclick: () => this.open(this.path.slice(0, depth)) });
    crumbs.append(go(0, rootLabel));
    this.path.forEach((name, i) => crumbs.append(' / ', go(i + 1, name)));
  }
}

export class FilesView extends SectionView {
  constructor(context) {
    super(context);
    this.path = [];
    this.entries = [];
    $('#file-refresh').addEventListener('click', () => this.open(this.path));
    $('#file-newfolder').addEventListener('click', () => this.newFolder());
    $('#upload-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const file = $('#upload-file').files[0];
      if (file) this.upload(file, $('#upload-resume').checked);
    });
  }

  applyAccess(can) {
    $('#file-newfolder').hidden = !can(access.CreateFolder);
    $('#upload-form').hidden = !can(access.UploadFile);
    this.render();
  }

  itemFields(entry) {
    return new FieldWriter().path(field.FilePath, this.path).text(field.FileName, entry.name);
  }

  async open(path) {
    const reply = await this.run(tran.GetFileList, new FieldWriter().path(field.FilePath, path));
    if (!reply) return;
    this.path = path;
    this.entries = reply.all(field.FileListEntry).map(decodeFileEntry);
    this.render();
  }

  renderPath() {
    this.renderCrumbs($('#file-path'), 'Files');
  }

  render() {
    this.renderPath();
    const can = this.context.can;
    const body = clear($('#file-list'));
    if (this.entries.length === 0) {
      body.append(el('tr', {}, el('td', { colSpan: 4, text: 'This folder is empty.' })));
    }
    for (const entry of this.entries) {
      const folder = entry.type === kFolderType;
      const name = folder
        ? el('button', { type: 'button', className: 'link', text: `${entry.name}/`, onclick: () => this.open([...this.path, entry.name]) })
        : el('span', { text: entry.name });
      const size = folder ? `${entry.size} items` : formatSize(entry.size);
      const kind = folder ? 'folder' : entry.type === 'alis' ? 'alias (unattached)' : `${entry.type} ${entry.creator}`.trim();
      const action = (label, fn, allowed = true) =>
        allowed ? el('button', { type: 'button', text: label, title: `${label} ${entry.name}`, onclick: () => fn(entry) }) : null;
      body.append(
        el('tr', { 'data-name': entry.name },
          el('td', {}, name),
          el('td', { text: size }),
          el('td', { text: kind }),
          el('td', { className: 'row-actions' },
            action('Info', (e) => this.info(e)),
            action('Download', (e) => this.download(e), !folder && can(access.DownloadFile)),
            action('Rename', (e) => this.rename(e), can(folder ? access.RenameFolder : access.RenameFile)),
            action('Move', (e) => this.move(e), can(folder ? access.MoveFolder : access.MoveFile)),
            action('Alias', (e) => this.alias(e), can(access.MakeAlias)),
            action('Delete', (e) => this.remove(e), can(folder ? access.DeleteFolder : access.DeleteFile)),
          ),
        ),
      );
    }
  }

  async info(entry) {
    const reply = await this.run(tran.GetFileInfo, this.itemFields(entry));
    if (!reply) return;
    const created = decodeDate(reply.bytes(field.FileCreated));
    const modified = decodeDate(reply.bytes(field.FileModified));
    const lines = [
      `Name: ${reply.text(field.FileName)}`,
      `Kind: ${reply.text(field.FileKindText)} (${reply.text(field.FileType)}, ${reply.text(field.FileCreatorText)})`,
      reply.has(field.FileSize) ? `Size: ${formatSize(reply.int(field.FileSize))}` : null,
      created ? `Created: ${created.toLocaleString()}` : null,
      modified ? `Modified: ${modified.toLocaleString()}` : null,
      `Comment: ${reply.text(field.FileComment)}`,
    ];
    $('#file-info').textContent = lines.filter(Boolean).join('\n');
  }

  async newFolder() {
    const answer = await ask('New folder', [{ label: 'Name' }]);
    if (!answer || !answer[0]) return;
    const fields = new FieldWriter().path(field.FilePath, this.path).text(field.FileName, answer[0]);
    if (await this.run(tran.NewFolder, fields)) this.open(this.path);
  }

  async rename(entry) {
    const answer = await ask(`Rename ${entry.name}`, [{ label: 'New name', value: entry.name }]);
    if (!answer || !answer[0] || answer[0] === entry.name) return;
    if (await this.run(tran.SetFileInfo, this.itemFields(entry).text(field.FileNewName, answer[0]))) this.open(this.path);
  }

  async destination(title, entry) {
    const answer = await ask(`${title} ${entry.name}`, [{ label: 'To folder (names joined by "/", empty for the top)', value: this.path.join('/') }]);
    return answer ? splitPath(answer[0]) : null;
  }

  async move(entry) {
    const to = await this.destination('Move', entry);
    if (!to) return;
    if (await this.run(tran.MoveFile, this.itemFields(entry).path(field.FileNewPath, to))) this.open(this.path);
  }

  async alias(entry) {
    const to = await this.destination('Make an alias of', entry);
    if (!to) return;
    if (await this.run(tran.MakeFileAlias, this.itemFields(entry).path(field.FileNewPath, to))) this.open(this.path);
  }

  async remove(entry) {
    if (!(await this.context.confirmAction(`Delete ${entry.name}?`))) return;
    if (await this.run(tran.DeleteFile, this.itemFields(entry))) this.open(this.path);
  }

  // The server grants the download over TRTP; the browser then fetches it.
  async download(entry) {
    const reply = await this.run(tran.DownloadFile, this.itemFields(entry).int(field.TransferOptions, kTransferFileOnly));
    if (!reply) return;
    const ref = hexRef(reply.bytes(field.RefNum));
    const href = `/transfer/${ref}`;
    const queued = reply.int(field.QueuePosition);
    const link = el('a', { href, download: entry.name, text: entry.name, 'data-ref': ref });
    const state = el('span', { className: 'transfer-state', text: queued ? `waiting, position ${queued}` : formatSize(reply.int(field.TransferSize)) });
    $('#transfers').prepend(el('li', { 'data-ref': ref }, 'Download ', link, ' ', state));
    if (!queued) link.click();
  }

  queueUpdate(f) {
    const ref = hexRef(f.bytes(field.RefNum));
    const item = $(`#transfers li[data-ref="${ref}"]`);
    if (!item) return;
    const position = f.int(field.QueuePosition);
    $('.transfer-state', item).textContent = position ? `waiting, position ${position}` : 'starting';
    if (!position) $('a', item).click();
  }

  // Asks the server for the upload, then sends the file (or, when resuming,
  // what the server does not hold yet) with a PUT to the granted address.
  async upload(file, resume) {
    if (file.size + kStreamHeadSize + kForkHeadSize > 0xffffffff) {
      this.context.showError(`${file.name} is too large: transfers carry less than 4 GiB.`);
      return;
    }
    const fields = new FieldWriter().path(field.FilePath, this.path).text(field.FileName, file.name);
    // The grant is sized as the stream the server keeps: its head and the
    // data fork's head before the file's bytes. A resume leaves the size to
    // the transfer, which names where it starts.
    if (resume) fields.int(field.TransferOptions, kUploadResume);
    else fields.int(field.TransferSize, file.size + kStreamHeadSize + kForkHeadSize);
    const reply = await this.run(tran.UploadFile, fields);
    if (!reply) return;
    const ref = hexRef(reply.bytes(field.RefNum));
    const held = resume ? Math.min(decodeResumeHeld(reply.bytes(field.ResumeData)), file.size) : 0;
    const progress = el('progress', { max: file.size, value: held });
    const state = el('span', { className: 'transfer-state', text: held ? `resuming from byte ${held}` : 'sending' });
    const item = el('li', { 'data-ref': ref }, `Upload ${file.name} `, progress, ' ', state);
    $('#transfers').prepend(item);
    const request = new XMLHttpRequest();
    request.open('PUT', `/transfer/${ref}`);
    if (held) request.setRequestHeader('Content-Range', `bytes ${held}-*/*`);
    request.upload.onprogress = (event) => {
      progress.value = held + event.loaded;
    };
    request.onload = () => {
      if (request.status >= 200 && request.status < 300) {
        progress.value = file.size;
        state.textContent = 'done';
        this.open(this.path);
      } else {
        this.failedUpload(item, state, file, `refused (${request.status} ${request.statusText})`);
      }
    };
    request.onerror = () => this.failedUpload(item, state, file, 'broken off');
    request.send(held ? file.slice(held) : file);
  }

  failedUpload(item, state, file, why) {
    state.textContent = why;
    item.append(' ', el('button', { type: 'button', text: 'Resume', onclick: () => this.upload(file, true) }));
  }
}

// The threaded news: bundles hold bundles and categories, a category holds
// threads of articles. Reading, posting a thread or a reply, and deleting
// where the account may.


const kFlavor = 'text/plain';

export class NewsView extends SectionView {
  constructor(context) {
    super(context);
    this.path = [];
    this.category = null; // the path of the category shown
    this.replyTo = 0;
    $('#news-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.post();
    });
    $('#news-new-thread').addEventListener('click', () => this.startThread());
  }

  applyAccess(can) {
    $('#news-form').hidden = !can(access.PostArticles);
  }

  renderPath() {
    this.renderCrumbs($('#news-path'), 'News');
  }

  async open(path) {
    const reply = await this.run(tran.GetNewsCategories, new FieldWriter().path(field.NewsPath, path));
    if (!reply) return;
    this.path = path;
    this.category = null;
    $('#news-thread').hidden = true;
    this.renderPath();
    const list = clear($('#news-items'));
    const items = reply.all(field.NewsItem).map(decodeNewsItem);
    if (items.length === 0) list.append(el('li', { text: 'Nothing here yet.' }));
    for (const item of items) {
      const target = [...path, item.name];
      const label = item.kind === 'bundle' ? `${item.name}/ (${item.count})` : `${item.name} (${item.count} articles)`;
      list.append(
        el('li', { className: item.kind },
          el('button', {
            type: 'button',
            className: 'link',
            text: label,
            onclick: () => (item.kind === 'bundle' ? this.open(target) : this.openCategory(target)),
          }),
        ),
      );
    }
  }

  async openCategory(path) {
    const reply = await this.run(tran.GetNewsArticleList, new FieldWriter().path(field.NewsPath, path));
    if (!reply) return;
    this.path = path;
    this.category = path;
    this.renderPath();
    clear($('#news-items'));
    $('#news-thread').hidden = false;
    $('#news-article').hidden = true;
    this.startThread();
    this.renderArticles(decodeArticleList(reply.bytes(field.NewsArticleList)));
  }

  // Threads as the server keeps them: replies under their parent.
  renderArticles(articles) {
    const list = clear($('#news-articles'));
    if (articles.length === 0) list.append(el('li', { text: 'No articles yet.' }));
    const children = new Map();
    const ids = new Set(articles.map((a) => a.id));
    for (const a of articles) {
      const parent = ids.has(a.parent) ? a.parent : 0;
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(a);
    }
    const add = (parent, depth) => {
      for (const a of children.get(parent) ?? []) {
        list.append(
          el('li', { className: `depth-${Math.min(depth, 6)}` },
            el('button', {
              type: 'button',
              className: 'link',
              text: `${a.title} — ${a.poster}${a.date ? `, ${a.date.toLocaleString()}` : ''}`,
              onclick: () => this.read(a.id),
            }),
          ),
        );
        add(a.id, depth + 1);
      }
    };
    add(0, 0);
  }

  async read(id) {
    const fields = new FieldWriter().path(field.NewsPath, this.category).int(field.NewsArticleID, id).text(field.NewsDataFlavor, kFlavor);
    const reply = await this.run(tran.GetNewsArticle, fields);
    if (!reply) return;
    const title = reply.text(field.NewsArticleTitle);
    const can = this.context.can;
    const article = clear($('#news-article'));
    article.hidden = false;
    article.append(
      el('h3', { text: title }),
      el('p', { className: 'byline', text: `by ${reply.text(field.NewsArticlePoster)}` }),
      el('pre', { className: 'body', text: reply.text(field.NewsArticleData) }),
      el('div', { className: 'actions' },
        can(access.PostArticles) ? el('button', { type: 'button', text: 'Reply', onclick: () => this.startReply(id, title) }) : null,
        can(access.DeleteArticle) ? el('button', { type: 'button', text: 'Delete', onclick: () => this.remove(id, false) }) : null,
        can(access.DeleteArticle) ? el('button', { type: 'button', text: 'Delete with replies', onclick: () => this.remove(id, true) }) : null,
      ),
    );
    article.tabIndex = -1;
    article.focus();
  }

  startThread() {
    this.replyTo = 0;
    $('#news-form-title').textContent = 'New thread';
    $('#news-title').value = '';
    $('#news-new-thread').hidden = true;
  }

  startReply(id, title) {
    this.replyTo = id;
    $('#news-form-title').textContent = `Reply to ${title}`;
    $('#news-title').value = title.startsWith('Re: ') ? title : `Re: ${title}`;
    $('#news-new-thread').hidden = false;
    $('#news-text').focus();
  }

  async post() {
    const fields = new FieldWriter()
      .path(field.NewsPath, this.category)
      .int(field.NewsArticleID, this.replyTo)
      .text(field.NewsArticleTitle, $('#news-title').value)
      .int(field.NewsArticleFlags, 0)
      .text(field.NewsDataFlavor, kFlavor)
      .text(field.NewsArticleData, $('#news-text').value);
    if (!(await this.run(tran.PostNewsArticle, fields))) return;
    $('#news-text').value = '';
    this.openCategory(this.category);
  }

  async remove(id, withReplies) {
    if (!(await this.context.confirmAction(withReplies ? 'Delete this article and its replies?' : 'Delete this article?'))) return;
    const fields = new FieldWriter().path(field.NewsPath, this.category).int(field.NewsArticleID, id).int(field.NewsDeleteReplies, withReplies ? 1 : 0);
    if (await this.run(tran.DeleteNewsArticle, fields)) this.openCategory(this.category);
  }
}

// Private chat rooms: made by inviting a user, joined on an invitation,
// each with its subject, members and lines.


export class RoomsView extends SectionView {
  constructor(context) {
    super(context);
    this.rooms = new Map(); // chat id -> { id, subject, members: Map, node, log }
  }

  reset() {
    this.rooms.clear();
    clear($('#rooms'));
  }

  async create(user) {
    try {
      const reply = await this.session.request(tran.CreatePrivateChat, new FieldWriter().int(field.UserID, user.id));
      const room = this.add(reply.int(field.ChatID), '');
      this.addMember(room, { id: reply.int(field.UserID), name: reply.text(field.UserName), icon: reply.int(field.UserIconID) });
      this.notice(room, `Invited ${user.name}`);
      $('input', room.form).focus();
    } catch (error) {
      this.context.showError(error);
    }
  }

  invited(f) {
    const id = f.int(field.ChatID);
    const from = f.text(field.UserName);
    const log = $('#chat-log');
    const item = el('li', { className: 'invitation' },
      `${from} invites you to a private chat. `,
      el('button', { type: 'button', text: 'Join', onclick: () => this.join(id, item) }),
      el('button', { type: 'button', text: 'Decline', onclick: () => this.decline(id, item) }),
    );
    log.append(item);
    log.scrollTop = log.scrollHeight;
  }

  async join(id, invitation) {
    invitation.remove();
    try {
      const reply = await this.session.request(tran.JoinPrivateChat, new FieldWriter().int(field.ChatID, id));
      const room = this.add(id, reply.text(field.ChatSubject));
      for (const entry of reply.all(field.UserListEntry)) this.addMember(room, decodeUserEntry(entry));
      $('input', room.form).focus();
    } catch (error) {
      this.context.showError(error);
    }
  }

  decline(id, invitation) {
    invitation.remove();
    this.session.send(tran.DeclinePrivateChat, new FieldWriter().int(field.ChatID, id));
  }

  add(id, subject) {
    if (this.rooms.has(id)) return this.rooms.get(id);
    const log = el('ol', { className: 'log room-log', 'aria-label': 'Private chat' });
    const subjectNode = el('span', { className: 'subject' });
    const members = el('ul', { className: 'members' });
    const input = el('input', { autocomplete: 'off', placeholder: 'Say to this room and press Enter' });
    const form = el('form', { className: 'send' },
      el('label', { className: 'grow' }, el('span', { className: 'hidden-label', text: 'Say to this room' }), input),
      el('button', { type: 'submit', text: 'Send' }),
    );
    const room = { id, subject, members: new Map(), log, subjectNode, memberList: members, form };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!input.value) return;
      this.session.send(tran.SendChat, new FieldWriter().text(field.Data, input.value).int(field.ChatID, id));
      input.value = '';
    });
    room.node = el('section', { className: 'room', 'data-chat-id': String(id) },
      el('h3', {}, 'Private chat ', subjectNode),
      el('div', { className: 'actions' },
        el('button', { type: 'button', text: 'Subject…', onclick: () => this.setSubject(room) }),
        el('button', { type: 'button', text: 'Invite…', onclick: () => this.invite(room) }),
        el('button', { type: 'button', text: 'Leave', onclick: () => this.leave(room) }),
      ),
      members, log, form,
    );
    this.rooms.set(id, room);
    this.showSubject(room, subject);
    $('#rooms').append(room.node);
    return room;
  }

  showSubject(room, subject) {
    room.subject = subject;
    room.subjectNode.textContent = subject ? `— ${subject}` : '';
  }

  addMember(room, user) {
    room.members.set(user.id, user);
    this.renderMembers(room);
  }

  renderMembers(room) {
    clear(room.memberList).append(...[...room.members.values()].map((u) => el('li', { text: u.name })));
  }

  notice(room, text) {
    room.log.append(el('li', { className: 'notice', text }));
  }

  line(id, text) {
    const room = this.rooms.get(id);
    if (!room) return;
    for (const line of text.replace(/^\n/, '').split('\n')) room.log.append(el('li', { text: line }));
    room.log.scrollTop = room.log.scrollHeight;
  }

  joined(f) {
    const room = this.rooms.get(f.int(field.ChatID));
    if (!room) return;
    const user = { id: f.int(field.UserID), name: f.text(field.UserName), icon: f.int(field.UserIconID) };
    this.addMember(room, user);
    this.notice(room, `${user.name} joined`);
  }

  left(f) {
    const room = this.rooms.get(f.int(field.ChatID));
    if (!room) return;
    const id = f.int(field.UserID);
    const name = room.members.get(id)?.name ?? `user ${id}`;
    room.members.delete(id);
    this.renderMembers(room);
    this.notice(room, `${name} left`);
  }

  subject(f) {
    const room = this.rooms.get(f.int(field.ChatID));
    if (room) this.showSubject(room, f.text(field.ChatSubject));
  }

  // Members keep their names when they change them in the user list.
  usersChanged(users) {
    for (const room of this.rooms.values()) {
      for (const [id, member] of room.members) {
        const user = users.get(id);
        if (user) member.name = user.name;
      }
      this.renderMembers(room);
    }
  }

  async setSubject(room) {
    const answer = await ask('Subject of this chat', [{ label: 'Subject', value: room.subject }]);
    if (answer === null) return;
    this.session.send(tran.SetChatSubject, new FieldWriter().int(field.ChatID, room.id).text(field.ChatSubject, answer[0]));
  }

  async invite(room) {
    const answer = await ask('Invite to this chat', [{ label: 'Nickname' }]);
    if (!answer) return;
    const user = [...this.context.users().values()].find((u) => u.name === answer[0].trim());
    if (!user) {
      this.context.showError(`Nobody called ${answer[0]} is connected.`);
      return;
    }
    this.session.send(tran.InviteToPrivateChat, new FieldWriter().int(field.ChatID, room.id).int(field.UserID, user.id));
    this.notice(room, `Invited ${user.name}`);
  }

  leave(room) {
    this.session.send(tran.LeavePrivateChat, new FieldWriter().int(field.ChatID, room.id));
    room.node.remove();
    this.rooms.delete(room.id);
  }
}
