// Private chat rooms: made by inviting a user, joined on an invitation,
// each with its subject, members and lines.

import { FieldWriter, decodeUserEntry } from './wire.js';
import { field, tran } from './protocol.js';
import { $, ask, clear, el } from './dom.js';

export class RoomsView {
  constructor(context) {
    this.context = context;
    this.rooms = new Map(); // chat id -> { id, subject, members: Map, node, log }
  }

  get session() {
    return this.context.session();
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
