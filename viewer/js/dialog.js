// A modal question in the page's own <dialog id="ask">: a title, a message, an optional text
// field and the answers as buttons. Resolves with the chosen answer's value (the field's text
// for "ok" when there is a field), or null when the dialog is dismissed (Escape).
import { $, el } from "./dom.js";

let queue = Promise.resolve();

export function ask({ title, message = "", field = null, answers }) {
  const run = () =>
    new Promise((resolve) => {
      const dlg = $("#ask");
      $("#ask-title").textContent = title;
      $("#ask-message").textContent = message;
      const input = $("#ask-field");
      const label = $("#ask-field-label");
      label.hidden = field === null;
      if (field !== null) {
        $("#ask-field-text").textContent = field.label;
        input.value = field.value || "";
      }
      const buttons = answers.map((a) =>
        el("button", {
          type: "button",
          class: a.cls || "",
          text: a.label,
          dataset: { answer: a.value },
          onclick: () => close(a.value),
        }),
      );
      $("#ask-buttons").replaceChildren(...buttons);
      const back = document.activeElement;
      let done = false;
      function close(value) {
        if (done) return;
        done = true;
        dlg.removeEventListener("cancel", onCancel);
        input.removeEventListener("keydown", onEnter);
        dlg.close();
        if (back && typeof back.focus === "function") back.focus({ preventScroll: true });
        resolve(value === "ok" && field !== null ? input.value : value);
      }
      function onCancel(e) {
        e.preventDefault();
        close(null);
      }
      function onEnter(e) {
        if (e.key === "Enter") {
          e.preventDefault();
          close("ok");
        }
      }
      dlg.addEventListener("cancel", onCancel);
      input.addEventListener("keydown", onEnter);
      dlg.showModal();
      if (field !== null) {
        input.focus();
        input.select();
      } else {
        // The harmless answer has the focus, so a stray Enter destroys nothing.
        (buttons.find((b) => !b.classList.contains("danger")) || buttons[0]).focus();
      }
    });
  const p = queue.then(run, run);
  queue = p.catch(() => {});
  return p;
}

// "Replace" or not, for a file that already exists at `path`.
export async function confirmReplace(path) {
  const v = await ask({
    title: "Replace the existing file?",
    message: `${path} already exists on the remote computer. Replace it?`,
    answers: [
      { label: "Replace", value: "replace", cls: "danger" },
      { label: "Cancel", value: "cancel" },
    ],
  });
  return v === "replace";
}
