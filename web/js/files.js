// Browsing the server's files: folders, information, new folder, rename,
// move, alias and delete where the account may; downloads through the
// server's /transfer/REF address (the browser's own download manager shows
// progress and resumes with a Range request) and uploads with progress and
// resume.

import { FieldWriter, decodeDate, decodeFileEntry, decodeResumeHeld, hexRef } from './wire.js';
import { access, field, tran } from './protocol.js';
import { $, ask, clear, el, formatSize } from './dom.js';

const kFolderType = 'fldr';
const kTransferFileOnly = 2; // the file's bytes alone, no flattened stream
const kUploadResume = 1;

function splitPath(text) {
  return text.split('/').map((s) => s.trim()).filter(Boolean);
}

export class FilesView {
  constructor(context) {
    this.context = context;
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

  get session() {
    return this.context.session();
  }

  applyAccess(can) {
    $('#file-newfolder').hidden = !can(access.CreateFolder);
    $('#upload-form').hidden = !can(access.UploadFile);
    this.render();
  }

  itemFields(entry) {
    return new FieldWriter().path(field.FilePath, this.path).text(field.FileName, entry.name);
  }

  async run(type, fields) {
    try {
      return await this.session.request(type, fields);
    } catch (error) {
      this.context.showError(error);
      return null;
    }
  }

  async open(path) {
    const reply = await this.run(tran.GetFileList, new FieldWriter().path(field.FilePath, path));
    if (!reply) return;
    this.path = path;
    this.entries = reply.all(field.FileListEntry).map(decodeFileEntry);
    this.render();
  }

  renderPath() {
    const crumbs = clear($('#file-path'));
    const go = (depth, label) =>
      el('button', { type: 'button', className: 'crumb', text: label, onclick: () => this.open(this.path.slice(0, depth)) });
    crumbs.append(go(0, 'Files'));
    this.path.forEach((name, i) => crumbs.append(' / ', go(i + 1, name)));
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
    const fields = new FieldWriter().path(field.FilePath, this.path).text(field.FileName, file.name).int(field.TransferSize, file.size);
    if (resume) fields.int(field.TransferOptions, kUploadResume);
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
