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

// A button that asks "Sure?" on the first click and acts on the second (within 3 s).
export function confirmButton(label, action, cls = "", title = undefined) {
  let armed = null;
  const b = el("button", { type: "button", class: cls, text: label, title });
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

// Offers bytes to the browser as a file download named `name`; window gets an "orvane-saved"
// event with the name and size.
export function saveBytes(name, bytes) {
  window.dispatchEvent(new CustomEvent("orvane-saved", { detail: { name: name || "download", size: bytes.length } }));
  const url = URL.createObjectURL(new Blob([bytes]));
  const a = el("a", { href: url, download: name || "download" });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
