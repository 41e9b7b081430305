// Tiny DOM helpers. Remote text (file names, process names, shell output) only ever goes in as
// text nodes, never as markup.

export const $ = (sel, root = document) => root.querySelector(sel);

export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, "");
    else e.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// A progress row: label, bar and status text; returns setters.
export function progressRow(list, label) {
  const bar = el("progress", { max: 1, value: 0 });
  const status = el("span", { class: "status" });
  const row = el("li", { class: "transfer" }, el("span", { class: "name", text: label }), bar, status);
  list.prepend(row);
  return {
    row,
    set(frac, text) {
      bar.value = frac;
      if (text !== undefined) status.textContent = text;
    },
    done(text, ok) {
      bar.value = ok ? 1 : bar.value;
      status.textContent = text;
      row.classList.add(ok ? "ok" : "failed");
    },
  };
}

// A button that asks "Sure?" on the first click and acts on the second (within 3 s).
export function confirmButton(label, action, cls = "") {
  let armed = null;
  const b = el("button", { type: "button", class: cls, text: label });
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    if (armed) {
      clearTimeout(armed);
      armed = null;
      b.textContent = label;
      b.classList.remove("armed");
      action();
      return;
    }
    b.textContent = "Sure?";
    b.classList.add("armed");
    armed = setTimeout(() => {
      armed = null;
      b.textContent = label;
      b.classList.remove("armed");
    }, 3000);
  });
  return b;
}

export function saveBytes(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes]));
  const a = el("a", { href: url, download: name || "download" });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
