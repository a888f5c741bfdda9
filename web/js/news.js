// The threaded news: bundles hold bundles and categories, a category holds
// threads of articles. Reading, posting a thread or a reply, and deleting
// where the account may.

import { FieldWriter, decodeArticleList, decodeNewsItem } from './wire.js';
import { access, field, tran } from './protocol.js';
import { $, clear, el } from './dom.js';

const kFlavor = 'text/plain';

export class NewsView {
  constructor(context) {
    this.context = context;
    this.path = [];
    this.category = null; // the path of the category shown
    this.replyTo = 0;
    $('#news-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.post();
    });
    $('#news-new-thread').addEventListener('click', () => this.startThread());
  }

  get session() {
    return this.context.session();
  }

  applyAccess(can) {
    $('#news-form').hidden = !can(access.PostArticles);
  }

  async run(type, fields) {
    try {
      return await this.session.request(type, fields);
    } catch (error) {
      this.context.showError(error);
      return null;
    }
  }

  renderPath() {
    const crumbs = clear($('#news-path'));
    const go = (depth, label) =>
      el('button', { type: 'button', className: 'crumb', text: label, onclick: () => this.open(this.path.slice(0, depth)) });
    crumbs.append(go(0, 'News'));
    this.path.forEach((name, i) => crumbs.append(' / ', go(i + 1, name)));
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
