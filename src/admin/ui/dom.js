// The element builder `h` and the page's root element. Text from the server
// only ever becomes text nodes and attribute values, never markup.

function appendChildren(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) appendChildren(el, c);
    else if (typeof Node !== 'undefined' && c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

// An element: on* functions become listeners, `class` takes a string or a
// list (empty entries skipped), `value` is set after the children (a select
// needs its options first), properties the element has are set as such and
// the rest as attributes; undefined, null and false leave one out.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  let value;
  let hasValue = false;
  for (const [k, v] of Object.entries(props || {})) {
    if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2).toLowerCase(), v);
    } else if (k === 'class') {
      const c = Array.isArray(v) ? v.filter(Boolean).join(' ') : v;
      if (c) el.className = c;
    } else if (k === 'value') {
      value = v;
      hasValue = true;
    } else if (v === undefined || v === null || v === false) {
      continue;
    } else if (k in el && !k.includes('-')) {
      el[k] = v;
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  appendChildren(el, children);
  if (hasValue && value !== undefined && value !== null) el.value = value;
  return el;
}

// Replaces an element's children, skipping none and false.
export function fillEl(el, ...nodes) {
  el.replaceChildren(...nodes.flat().filter((n) => n !== null && n !== undefined && n !== false));
}

// The element the whole page is drawn into.
export function root() {
  return document.getElementById('app');
}
