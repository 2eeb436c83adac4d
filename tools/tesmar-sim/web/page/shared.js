// What the board's page (app.js) and the network's page (network.js) share:
// the one WebSocket to tesmar-sim (command lines out; hello, updates and
// replies in), the message bar, the terminals (xterm.js), time and text.
window.TesmarShared = (function () {
  'use strict';
  const token = document.body.dataset.token;
  const $ = (id) => document.getElementById(id);

  // A terminal in `el` (DOM renderer so the text stays readable); `onData`
  // gets what is typed, or null for one that only shows. Null when xterm.js
  // is missing.
  function makeTerminal(el, rows, onData) {
    if (typeof Terminal === 'undefined') {
      el.textContent = 'xterm.js is missing (Debian package node-xterm)';
      return null;
    }
    const term = new Terminal({ cols: 80, rows: rows, rendererType: 'dom', fontSize: 13, disableStdin: !onData,
      fontFamily: '"DejaVu Sans Mono", monospace', theme: { background: '#000000', foreground: '#d6dde6', cursor: '#4fb3ff' } });
    term.open(el);
    if (onData) term.on('data', onData);
    return term;
  }
  // What is typed, as hex of ISO 8859-1 bytes (characters beyond it as '?').
  function latin1Hex(text) {
    let hex = '';
    for (const ch of text) {
      const code = ch.codePointAt(0);
      hex += (code <= 0xff ? code : 0x3f).toString(16).padStart(2, '0');
    }
    return hex;
  }
  // The terminal's text, scrollback included, one line per row (for the
  // browser tests and for copying); falls back to the rows on screen.
  function terminalText(term, el) {
    const core = term && term._core;
    if (core && core.buffer && core.buffer.lines) {
      const lines = [];
      for (let i = 0; i < core.buffer.lines.length; i++) lines.push(core.buffer.translateBufferLineToString(i, true));
      return lines.join('\n');
    }
    const rows = el.querySelector('.xterm-rows');
    return rows ? rows.textContent : '';
  }

  let messageTimer = null;
  function showMessage(text, ok) {
    const el = $('message');
    el.textContent = text;
    el.classList.toggle('ok', !!ok);
    el.classList.remove('hidden');
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => el.classList.add('hidden'), ok ? 2500 : 8000);
  }

  // The WebSocket: `handlers` has hello, update, reply and closed. Returns
  // the function that sends a command line.
  function connect(handlers) {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws?token=' + encodeURIComponent(token));
    ws.onopen = () => { if (handlers.opened) handlers.opened(); };
    ws.onclose = () => {
      handlers.closed();
      showMessage('The connection to tesmar-sim is closed (the run stopped, or the page was refused).', false);
    };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === 'hello') handlers.hello(m);
      else if (m.type === 'update') handlers.update(m);
      else if (m.type === 'reply') handlers.reply(m);
    };
    setInterval(() => { if (ws.readyState === WebSocket.OPEN) ws.send('ping'); }, 20000);
    return (line) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(line);
      else showMessage('Not connected: "' + line + '" was not sent.', false);
    };
  }

  function formatTime(t) {
    const h = Math.floor(t / 3600), mi = Math.floor(t / 60) % 60, s = t % 60;
    return (h ? h + ':' + String(mi).padStart(2, '0') + ':' : mi + ':') + s.toFixed(3).padStart(6, '0');
  }
  const escapeHtml = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
  function setRunState(text, cls) {
    const el = $('run-state');
    el.textContent = text;
    el.className = 'tag ' + (cls || '');
  }

  // The header's clock and run buttons from an update: board time, speed,
  // run state (`held`: a state that wins over the page's own, e.g. a
  // debugger holding the chip), Pause/Run, the steps (enabled while paused)
  // and the pace.
  function showRun(m, stepIds, held) {
    $('board-time').textContent = formatTime(m.t);
    $('speed').textContent = m.paused ? '0 ×' : (m.speed >= 10 ? m.speed.toFixed(0) : m.speed.toFixed(2)) + ' ×';
    if (held) setRunState(held, 'paused');
    else setRunState(m.paused ? 'paused' : (m.realtime ? 'real time' : 'max speed'), m.paused ? 'paused' : 'running');
    $('pause').textContent = m.paused ? 'Run' : 'Pause';
    $('pause').classList.toggle('active', m.paused);
    for (const id of stepIds) $(id).disabled = !m.paused;
    $('speed-realtime').classList.toggle('active', m.realtime);
    $('speed-max').classList.toggle('active', !m.realtime);
  }

  return { $, makeTerminal, latin1Hex, terminalText, showMessage, connect, formatTime, escapeHtml, setRunState, showRun };
})();
