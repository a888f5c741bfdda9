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
