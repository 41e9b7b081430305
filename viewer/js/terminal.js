// The shell's terminal: xterm.js on a pseudo-terminal shell of the agent. The terminal module is
// loaded on first use from the viewer's installed node modules; when it cannot be loaded, or
// the agent offers only a pipe shell, the shell panel falls back to its line console.

const XTERM = new URL("../node_modules/@xterm/xterm/lib/xterm.mjs", import.meta.url).href;
const FIT = new URL("../node_modules/@xterm/addon-fit/lib/addon-fit.mjs", import.meta.url).href;
const CSS = new URL("../node_modules/@xterm/xterm/css/xterm.css", import.meta.url).href;

let loading = null;

// Resolves with {Terminal, FitAddon}, or null when the modules are not there.
export function loadTerminal() {
  if (!loading) {
    loading = Promise.all([import(XTERM), import(FIT)]).then(
      ([x, f]) => {
        if (!document.querySelector("link[data-xterm]")) {
          const link = document.createElement("link");
          link.rel = "stylesheet";
          link.href = CSS;
          link.dataset.xterm = "";
          document.head.append(link);
        }
        return { Terminal: x.Terminal, FitAddon: f.FitAddon };
      },
      (e) => {
        console.warn("terminal module", e && e.message);
        return null;
      },
    );
  }
  return loading;
}

// One terminal in `host`. onData(text) receives what the technician types (keys as the
// terminal encodes them: Ctrl+C is "\u0003"); onResize(cols, rows) every change of size.
export class TermView {
  constructor(mod, host, { onData, onResize }) {
    this.term = new mod.Terminal({
      cursorBlink: true,
      convertEol: false,
      scrollback: 5000,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Consolas, monospace',
      fontSize: 13,
      theme: { background: "#0a0e12", foreground: "#dde5ee" },
    });
    this.fit = new mod.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(host);
    this.host = host;
    this.term.onData(onData);
    this.term.onResize(({ cols, rows }) => onResize(cols, rows));
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(host);
    this.refit();
  }

  // Fits the terminal into its pane; nothing while the pane is hidden.
  refit() {
    if (!this.host.offsetParent) return;
    try {
      this.fit.fit();
    } catch {
      // not laid out yet
    }
  }

  get cols() {
    return this.term.cols;
  }

  get rows() {
    return this.term.rows;
  }

  write(text) {
    this.term.write(text);
  }

  focus() {
    this.term.focus();
  }

  // The visible screen as text, one line per row (tests read it).
  text() {
    const b = this.term.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i)?.translateToString(true) ?? "");
    return out.join("\n");
  }

  dispose() {
    this.observer.disconnect();
    this.term.dispose();
  }
}
