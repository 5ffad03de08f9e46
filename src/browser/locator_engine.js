/*
 * The locator engine of the automation layer. It runs in an isolated world of
 * a page's main frame, so page scripts that replace built-ins cannot change
 * how elements are found. The client calls it as ENGINE(steps, op, arg); it
 * resolves the steps from the document every time.
 *
 * State kept between calls lives on the isolated world's global object, out
 * of the page's reach: the pinned elements (weakly held) and the guard of the
 * click in progress.
 */
async (steps, op, arg) => {
  const SKIP = new Set(['HEAD', 'SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);
  const store = globalThis.__arvendo || (globalThis.__arvendo = { pins: new Map(), next: 1, guard: null });
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const matcher = (m) => {
    if (m.kind === 'regex') {
      const re = new RegExp(m.text, m.ignore_case ? 'i' : '');
      return (s) => re.test(s);
    }
    if (m.kind === 'exact') {
      const t = norm(m.text);
      return (s) => s === t;
    }
    const t = norm(m.text).toLowerCase();
    return (s) => s.toLowerCase().includes(t);
  };
  const styleOf = (el) => el.ownerDocument.defaultView.getComputedStyle(el);

  function isVisible(el) {
    if (!el || el.nodeType !== 1) return false;
    const st = styleOf(el);
    if (st.display === 'contents') {
      for (const c of el.children) if (isVisible(c)) return true;
      return false;
    }
    if (el.checkVisibility && !el.checkVisibility()) return false;
    if (st.visibility !== 'visible') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  function isEnabled(el) {
    if (el.matches(':disabled')) return false;
    for (let e = el; e; e = e.parentElement) if (e.getAttribute('aria-disabled') === 'true') return false;
    return true;
  }

  function hiddenForAria(el) {
    for (let e = el; e; e = e.parentElement) if (e.getAttribute('aria-hidden') === 'true') return true;
    let box = el;
    if (el.nodeName === 'OPTION' || el.nodeName === 'OPTGROUP') box = el.closest('select,datalist') || el;
    if (box.nodeName === 'DATALIST') return true;
    const st = styleOf(box);
    if (st.visibility !== 'visible' && st.display !== 'contents') return true;
    if (box.checkVisibility && !box.checkVisibility() && st.display !== 'contents') return true;
    return false;
  }

  // Raw text of an element, script and style skipped; cached per call.
  const textCache = new Map();
  function rawText(el) {
    if (textCache.has(el)) return textCache.get(el);
    let s = '';
    if (el.nodeName === 'INPUT' && ['button', 'submit', 'reset'].includes(el.type)) {
      s = el.value;
    } else {
      for (const n of el.childNodes) {
        if (n.nodeType === 3) s += n.nodeValue;
        else if (n.nodeType === 1 && !SKIP.has(n.nodeName)) s += rawText(n);
      }
      if (el.shadowRoot) for (const n of el.shadowRoot.childNodes) if (n.nodeType === 1) s += rawText(n);
    }
    textCache.set(el, s);
    return s;
  }
  const textOf = (el) => norm(rawText(el));

  function roleOf(el) {
    const explicit = (el.getAttribute('role') || '').trim().split(/\s+/)[0];
    if (explicit) return explicit.toLowerCase();
    const tag = el.nodeName;
    switch (tag) {
      case 'A': case 'AREA': return el.hasAttribute('href') ? 'link' : null;
      case 'BUTTON': return 'button';
      case 'INPUT': {
        const t = (el.getAttribute('type') || 'text').toLowerCase();
        if (['button', 'submit', 'reset', 'image'].includes(t)) return 'button';
        if (t === 'checkbox') return 'checkbox';
        if (t === 'radio') return 'radio';
        if (t === 'range') return 'slider';
        if (t === 'number') return 'spinbutton';
        if (t === 'search') return el.hasAttribute('list') ? 'combobox' : 'searchbox';
        if (['hidden', 'file', 'color', 'date', 'datetime-local', 'month', 'time', 'week'].includes(t)) return null;
        return el.hasAttribute('list') ? 'combobox' : 'textbox';
      }
      case 'TEXTAREA': return 'textbox';
      case 'SELECT': return (el.multiple || el.size > 1) ? 'listbox' : 'combobox';
      case 'OPTION': return 'option';
      case 'OPTGROUP': case 'FIELDSET': case 'DETAILS': return 'group';
      case 'H1': case 'H2': case 'H3': case 'H4': case 'H5': case 'H6': return 'heading';
      case 'IMG': return el.getAttribute('alt') === '' ? 'presentation' : 'img';
      case 'UL': case 'OL': case 'MENU': return 'list';
      case 'LI': return 'listitem';
      case 'NAV': return 'navigation';
      case 'MAIN': return 'main';
      case 'TABLE': return 'table';
      case 'TR': return 'row';
      case 'TD': return 'cell';
      case 'TH': return 'columnheader';
      case 'THEAD': case 'TBODY': case 'TFOOT': return 'rowgroup';
      case 'DIALOG': return 'dialog';
      case 'P': return 'paragraph';
      case 'ARTICLE': return 'article';
      case 'ASIDE': return 'complementary';
      case 'HEADER': return 'banner';
      case 'FOOTER': return 'contentinfo';
      case 'FORM': return 'form';
      case 'HR': return 'separator';
      case 'PROGRESS': return 'progressbar';
      case 'SECTION': return (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby')) ? 'region' : null;
      case 'IFRAME': return 'iframe';
    }
    return null;
  }

  const FROM_CONTENT = new Set(['button', 'link', 'heading', 'cell', 'columnheader', 'rowheader', 'option',
    'tab', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'treeitem', 'checkbox', 'radio', 'switch',
    'tooltip', 'row', 'gridcell', 'listitem']);

  // Text alternative of an element's content (a simplified accessible-name
  // computation: hidden parts skipped, images by alt, labelled parts by label).
  function contentText(el, skip) {
    let s = '';
    for (const n of el.childNodes) {
      if (n.nodeType === 3) { s += n.nodeValue; continue; }
      if (n.nodeType !== 1 || n === skip || SKIP.has(n.nodeName)) continue;
      const st = styleOf(n);
      if (st.display === 'none' || st.visibility === 'hidden' || n.getAttribute('aria-hidden') === 'true') continue;
      const label = n.getAttribute('aria-label');
      const block = st.display !== 'inline' ? ' ' : '';
      if (label && norm(label)) s += ' ' + label + ' ';
      else if (n.nodeName === 'IMG' || n.nodeName === 'AREA') s += ' ' + (n.getAttribute('alt') || '') + ' ';
      else if (n.nodeName === 'INPUT') s += ' ' + (['button', 'submit', 'reset'].includes(n.type) ? n.value : '') + ' ';
      else if (n.nodeName === 'SELECT' || n.nodeName === 'TEXTAREA') s += ' ';
      else s += block + contentText(n, skip) + block;
    }
    return s;
  }

  function labelledBy(el) {
    const ids = (el.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
    return ids.map((id) => {
      const r = el.ownerDocument.getElementById(id);
      if (!r) return '';
      const label = r.getAttribute('aria-label');
      return label && norm(label) ? label : contentText(r);
    }).join(' ');
  }

  function nameOf(el) {
    const by = norm(labelledBy(el));
    if (by) return by;
    const label = norm(el.getAttribute('aria-label'));
    if (label) return label;
    const tag = el.nodeName;
    if (tag === 'INPUT') {
      const t = (el.getAttribute('type') || 'text').toLowerCase();
      if (['button', 'submit', 'reset'].includes(t)) {
        if (el.hasAttribute('value')) return norm(el.value);
        return t === 'submit' ? 'Submit' : t === 'reset' ? 'Reset' : norm(el.title);
      }
      if (t === 'image') return norm(el.alt || el.value || el.title || 'Submit');
    }
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') {
      const labels = el.labels ? [...el.labels] : [];
      const text = norm(labels.map((l) => contentText(l, el)).join(' '));
      if (text) return text;
      return norm(el.title || el.placeholder || '');
    }
    if (tag === 'IMG' || tag === 'AREA') return norm(el.getAttribute('alt') || el.title || '');
    if (tag === 'FIELDSET') {
      const legend = el.querySelector(':scope > legend');
      if (legend) return norm(contentText(legend));
    }
    if (tag === 'TABLE' && el.caption) return norm(contentText(el.caption));
    if (FROM_CONTENT.has(roleOf(el))) {
      const text = norm(contentText(el));
      if (text) return text;
    }
    return norm(el.title || '');
  }

  function labelsOf(el) {
    const out = [];
    const by = norm(labelledBy(el));
    if (by) out.push(by);
    const label = norm(el.getAttribute('aria-label'));
    if (label) out.push(label);
    if (el.labels) for (const l of el.labels) out.push(norm(contentText(l, el)));
    return out;
  }

  const docOrder = (list) => list.sort((a, b) => a === b ? 0
    : (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) ? -1 : 1);
  const unique = (list) => docOrder([...new Set(list)]);
  const descendants = (root) => [...root.querySelectorAll('*')];

  // Splits at top level (outside quotes, brackets and parentheses).
  function scan(text, visit) {
    let depth = 0, quote = null;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
      if (c === '\\') { i++; continue; }
      if (c === '"' || c === "'") { quote = c; continue; }
      if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      else if (depth === 0 && visit(i, c) === false) return;
    }
  }
  function splitList(selector) {
    const parts = [];
    let start = 0;
    scan(selector, (i, c) => { if (c === ',') { parts.push(selector.slice(start, i)); start = i + 1; } });
    parts.push(selector.slice(start));
    return parts.map((p) => p.trim()).filter(Boolean);
  }
  // Compound selectors and the combinators before them.
  function compounds(selector) {
    const out = [];
    let combinator = ' ', start = 0;
    const flush = (end) => {
      const c = selector.slice(start, end).trim();
      if (c) { out.push({ combinator, compound: c }); combinator = ' '; }
    };
    scan(selector, (i, c) => {
      if (/\s/.test(c) || c === '>' || c === '+' || c === '~') {
        flush(i);
        start = i + 1;
        if (!/\s/.test(c)) combinator = c;
      }
    });
    flush(selector.length);
    return out;
  }
  const HAS_VISIBLE = /:visible(?![\w(-])/;
  const ALL_VISIBLE = /:visible(?![\w(-])/g;
  function cssQuery(root, selector) {
    const found = [];
    for (const part of splitList(selector)) {
      if (!HAS_VISIBLE.test(part)) { found.push(...root.querySelectorAll(part)); continue; }
      const chain = compounds(part).map((p) => ({
        combinator: p.combinator,
        compound: p.compound.replace(ALL_VISIBLE, '') || '*',
        visible: HAS_VISIBLE.test(p.compound),
      }));
      // Native query up to the first filtered compound, then step by step.
      const first = chain.findIndex((p) => p.visible);
      const head = chain.slice(0, first + 1).map((p, i) => (i ? p.combinator + ' ' : '') + p.compound).join(' ');
      let current = [...root.querySelectorAll(head)].filter(isVisible);
      for (const p of chain.slice(first + 1)) {
        const next = [];
        for (const el of current) {
          if (p.combinator === ' ') next.push(...el.querySelectorAll(p.compound));
          else if (p.combinator === '>') next.push(...[...el.children].filter((c) => c.matches(p.compound)));
          else if (p.combinator === '+') { const s = el.nextElementSibling; if (s && s.matches(p.compound)) next.push(s); }
          else for (let s = el.nextElementSibling; s; s = s.nextElementSibling) if (s.matches(p.compound)) next.push(s);
        }
        current = unique(next);
        if (p.visible) current = current.filter(isVisible);
      }
      found.push(...current);
    }
    return unique(found);
  }

  // Set when a pinned element has left the document: the locator then names
  // nothing, and never whatever took its place.
  let detached = false;

  function resolve() {
    let set = [document];
    for (const step of steps) {
      if (step.pin !== undefined) {
        const ref = store.pins.get(step.pin);
        const pinned = ref && ref.deref();
        if (!pinned || !pinned.isConnected) { detached = true; return []; }
        set = [pinned];
      } else if (step.css !== undefined) {
        set = unique(set.flatMap((root) => cssQuery(root, step.css)));
      } else if (step.role !== undefined) {
        const m = step.name ? matcher(step.name) : null;
        set = unique(set.flatMap(descendants)).filter((el) =>
          roleOf(el) === step.role && !hiddenForAria(el) && (!m || m(nameOf(el))));
      } else if (step.text !== undefined) {
        const m = matcher(step.text);
        set = unique(set.flatMap(descendants)).filter((el) => {
          if (SKIP.has(el.nodeName) || !m(textOf(el))) return false;
          for (const c of el.children) if (!SKIP.has(c.nodeName) && m(textOf(c))) return false;
          return true;
        });
      } else if (step.label !== undefined) {
        const m = matcher(step.label);
        set = unique(set.flatMap(descendants)).filter((el) => labelsOf(el).some((l) => m(l)));
      } else if (step.has_text !== undefined) {
        const m = matcher(step.has_text);
        set = set.filter((el) => el.nodeType === 1 && m(textOf(el)));
      } else if (step.nth !== undefined) {
        const i = step.nth < 0 ? set.length + step.nth : step.nth;
        set = i >= 0 && i < set.length ? [set[i]] : [];
      }
    }
    return set.filter((el) => el.nodeType === 1);
  }

  const all = resolve();
  const el = all[0];
  const describe = (e) => e ? e.nodeName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '') : 'nothing';
  const frame = () => new Promise((done) => {
    let fired = false;
    const once = () => { if (!fired) { fired = true; done(); } };
    requestAnimationFrame(once);
    setTimeout(once, 100);
  });
  const box = (e) => {
    for (const r of e.getClientRects()) if (r.width > 0 && r.height > 0) return r;
    return e.getBoundingClientRect();
  };

  // The click guard: from just before the mouse events until 'click_done',
  // the first event of each kind must reach the element (or what it holds).
  // An event that another element would receive (the page changed under the
  // pointer) is stopped before any page handler or default action sees it,
  // so a click never lands on something it was not aimed at.
  function guardClick(target) {
    if (store.guard) store.guard.remove();
    const kinds = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'];
    const seen = new Set();
    const guard = { intercepted: null };
    const listener = (event) => {
      if (!event.isTrusted || seen.has(event.type)) return;
      seen.add(event.type);
      if (event.composedPath().includes(target)) return;
      guard.intercepted = guard.intercepted || describe(event.target);
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    for (const kind of kinds) window.addEventListener(kind, listener, true);
    guard.remove = () => { for (const kind of kinds) window.removeEventListener(kind, listener, true); };
    store.guard = guard;
  }

  if (op === 'click_done') {
    const guard = store.guard;
    store.guard = null;
    if (!guard) return { s: 'ok', intercepted: null };
    guard.remove();
    return { s: 'ok', intercepted: guard.intercepted };
  }
  if (detached) return { s: 'detached' };

  switch (op) {
    case 'pin': {
      if (!el) return { s: 'none' };
      const id = store.next++;
      store.pins.set(id, new WeakRef(el));
      return { s: 'ok', id };
    }
    case 'count': return { s: 'ok', value: all.length };
    case 'probe': return { s: 'ok', count: all.length, visible: !!el && isVisible(el), enabled: !!el && isEnabled(el) };
    case 'texts': return { s: 'ok', value: all.map((e) => e.innerText !== undefined ? e.innerText : e.textContent) };
    case 'inner_text':
      if (!el) return { s: 'none' };
      return { s: 'ok', value: el.innerText !== undefined ? el.innerText : el.textContent };
    case 'attribute':
      if (!el) return { s: 'none' };
      return { s: 'ok', value: el.getAttribute(arg) };
    case 'input_value':
      if (!el) return { s: 'none' };
      if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(el.nodeName))
        return { s: 'error', message: 'Not an input, textarea or select element: ' + describe(el) };
      return { s: 'ok', value: el.value };
    case 'focus':
      if (!el) return { s: 'none' };
      el.focus();
      return { s: 'ok' };
    case 'click': {
      if (!el) return { s: 'none' };
      if (!isVisible(el)) return { s: 'hidden' };
      if (!isEnabled(el)) return { s: 'disabled' };
      const before = el.getBoundingClientRect();
      await frame();
      await frame();
      const after = el.getBoundingClientRect();
      if (!el.isConnected) return { s: 'none' };
      if (before.x !== after.x || before.y !== after.y || before.width !== after.width || before.height !== after.height)
        return { s: 'unstable' };
      let r = box(el);
      const view = document.defaultView;
      if (r.top < 0 || r.left < 0 || r.bottom > view.innerHeight || r.right > view.innerWidth) {
        el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        r = box(el);
      }
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const root = el.getRootNode();
      const hit = (root.elementFromPoint ? root : document).elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit))) return { s: 'obscured', by: describe(hit) };
      guardClick(el);
      return { s: 'ok', x, y };
    }
    case 'fill': {
      if (!el) return { s: 'none' };
      if (!isVisible(el)) return { s: 'hidden' };
      if (!isEnabled(el)) return { s: 'disabled' };
      if (el.nodeName === 'INPUT' || el.nodeName === 'TEXTAREA') {
        const t = (el.type || '').toLowerCase();
        if (el.nodeName === 'INPUT' && ['checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'image', 'hidden', 'range', 'color'].includes(t))
          return { s: 'error', message: 'Input of type "' + t + '" cannot be filled' };
        if (el.readOnly) return { s: 'readonly' };
        el.focus();
        const proto = el.nodeName === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arg);
      } else if (el.isContentEditable) {
        el.focus();
        el.textContent = arg;
      } else {
        return { s: 'error', message: 'Element is not an <input>, <textarea> or [contenteditable] element: ' + describe(el) };
      }
      el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { s: 'ok' };
    }
    case 'select': {
      if (!el) return { s: 'none' };
      if (el.nodeName !== 'SELECT') return { s: 'error', message: 'Element is not a <select> element: ' + describe(el) };
      if (!isVisible(el)) return { s: 'hidden' };
      if (!isEnabled(el)) return { s: 'disabled' };
      const option = [...el.options].find((o) => o.value === arg);
      if (!option) return { s: 'nooption' };
      for (const o of el.options) o.selected = o === option;
      el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { s: 'ok' };
    }
  }
  return { s: 'error', message: 'unknown operation ' + op };
}
