// The board's page: one WebSocket to tesmar-sim carries command lines out
// and JSON updates in (hello once, then updates about 20 times a second, and
// a reply to every command). What it shares with the network's page is in
// shared.js.
(function () {
  'use strict';
  const { $, makeTerminal, latin1Hex, terminalText, showMessage, connect, escapeHtml, setRunState, showRun } = window.TesmarShared;
  let send = () => {};   // the WebSocket's, once connected (at the end)
  const state = {
    signals: [], window: 4, edges: [], levels: [], t: 0, faults: {}, paused: false, realtime: true,
    eeprom: null, fresh: new Map(), modem: false, portText: { 1: '', 2: '' }, updates: 0, connected: false,
  };
  window.tesmarPage = state;   // for people poking at the page from the console, and for the browser tests
  state.send = (line) => send(line);

  // ---- terminals (xterm.js); what is typed goes to the board
  function portTerminal(port) {
    return makeTerminal($('term' + port), port === 2 ? 14 : 8, (text) => {
      const hex = latin1Hex(text);
      for (let i = 0; i < hex.length; i += 512) send('input ' + port + ' ' + hex.slice(i, i + 512));
    });
  }
  const terms = { 1: portTerminal(1), 2: portTerminal(2) };
  state.screenText = (port) => terminalText(terms[port], $('term' + port));
  function portOutput(port, text) {
    // The JSON strings carry one code point per byte: ISO 8859-1 as it is.
    const t = terms[port];
    if (t) t.write(text);
    state.portText[port] = (state.portText[port] + text).slice(-20000);
  }

  // ---- replies
  function reply(m) {
    if (!m.ok) showMessage('Refused: ' + m.error, false);
    else if (!m.command.startsWith('input')) showMessage('Done: ' + m.command, true);
  }
  // ---- controls
  $('pause').onclick = () => send(state.paused ? 'run' : 'pause');
  $('step-tick').onclick = () => send('step tick');
  $('step-second').onclick = () => send('step second');
  $('speed-realtime').onclick = () => send('speed realtime');
  $('speed-max').onclick = () => send('speed max');
  $('reset').onclick = () => send('reset');
  $('power-cycle').onclick = () => send('power-cycle');
  $('poll').onchange = (e) => send('registers ' + (e.target.checked ? 'on' : 'off'));

  function hello(m) {
    state.signals = m.signals;
    state.window = m.window;
    state.modem = m.modem;
    state.edges = m.signals.map(() => []);
    $('image').textContent = 'image ' + m.image;
    $('window').textContent = m.window;
    const box = $('faults');
    box.textContent = '';
    for (const f of m.faults) {
      const row = document.createElement('label');
      row.className = 'fault';
      row.id = 'fault-' + f.name;
      row.innerHTML = '<span class="switch"><input type="checkbox"><span></span></span><span class="name"></span><span class="what"></span>';
      row.querySelector('.name').textContent = f.name;
      row.querySelector('.what').textContent = f.what + (f.off ? '' : ' — cannot be switched off while running');
      const input = row.querySelector('input');
      input.dataset.fault = f.name;
      input.dataset.off = f.off ? '1' : '0';
      input.onchange = () => {
        send('fault ' + f.name + ' ' + (input.checked ? 'on' : 'off'));
        input.checked = !!state.faults[f.name];   // the next update shows what the board did
      };
      box.appendChild(row);
    }
    if (m.history2) portOutput(2, m.history2);
    if (m.history1) portOutput(1, m.history1);
    if (m.eeprom) eeprom(m.eeprom);
    if (m.log) addLog(m.log, 0);
    // The strip's last seconds, as the board kept them.
    if (m.strip) m.strip.forEach((list, s) => {
      for (let i = 0; i < list.length; i += 2) state.edges[s].push([list[i], list[i + 1]]);
    });
    if (m.modem) {
      $('communicator').classList.remove('hidden');
      buildRegisters(m.words, m.bits);
      $('term2').parentElement.querySelector('h2').innerHTML = 'Port 2 · modem <span class="dim">(carries host frames)</span>';
    }
  }

  // ---- updates
  function update(m) {
    state.updates++;
    state.t = m.t;
    state.paused = m.paused;
    state.realtime = m.realtime;
    state.levels = m.levels;
    // A debugger holding the chip (tesmar-sim --gdb) wins over the page's own pause.
    showRun(m, ['step-tick', 'step-second'], m.halted ? 'halted (debugger)' : '');
    for (const name of ['RB3', 'RB4', 'RF1', 'RF0']) {
      const i = state.signals.indexOf(name);
      if (i >= 0) $('led-' + name).dataset.on = m.levels[i] ? '1' : '0';
    }
    if (m.port2) portOutput(2, m.port2);
    if (m.port1) portOutput(1, m.port1);
    if (m.log) addLog(m.log, m.log_skipped || 0);
    if (m.eeprom) eeprom(m.eeprom);
    $('eeprom-state').textContent = m.eeprom_busy ? 'write cycle' : 'idle';
    $('eeprom-state').className = 'tag ' + (m.eeprom_busy ? 'busy' : '');
    rtc(m.rtc);
    state.faults = m.faults;
    for (const input of document.querySelectorAll('#faults input')) {
      const on = !!m.faults[input.dataset.fault];
      input.checked = on;
      input.closest('.fault').classList.toggle('on', on);
    }
    if (m.registers) registers(m.registers);
    if (m.frames) addFrames(m.frames);
    // The strip: keep what lies inside the window.
    m.edges.forEach((list, s) => {
      const e = state.edges[s];
      for (let i = 0; i < list.length; i += 2) e.push([list[i], list[i + 1]]);
      const from = m.t - state.window;
      let drop = 0;
      while (drop < e.length - 1 && e[drop + 1][0] < from) drop++;
      if (drop) e.splice(0, drop);
    });
    if (!stripQueued) {
      stripQueued = true;
      requestAnimationFrame(() => { stripQueued = false; drawStrip(); });
    }
  }
  let stripQueued = false;

  // ---- clock
  const bcd = (v) => (v >> 4) * 10 + (v & 15);
  function rtc(hex) {
    const r = [];
    for (let i = 0; i < hex.length; i += 2) r.push(parseInt(hex.substr(i, 2), 16));
    const halted = (r[0] & 0x80) !== 0;
    const two = (n) => String(n).padStart(2, '0');
    $('rtc-time').textContent = two(bcd(r[2] & 0x3f)) + ':' + two(bcd(r[1] & 0x7f)) + ':' + two(bcd(r[0] & 0x7f));
    const days = ['', 'Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
    $('rtc-date').textContent = (days[r[3] & 7] || '?') + ' ' + two(bcd(r[4])) + '/' + two(bcd(r[5] & 0x1f)) + '/20' + two(bcd(r[6]));
    $('rtc-regs').textContent = 'registers 0–6: ' + r.map((v) => v.toString(16).padStart(2, '0')).join(' ');
    $('rtc-state').textContent = halted ? 'halted (CH)' : 'running';
    $('rtc-state').className = 'tag ' + (halted ? 'bad' : 'running');
  }

  // ---- EEPROM
  function eeprom(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    const now = performance.now();
    if (state.eeprom) {
      for (let i = 0; i < bytes.length; i++) if (bytes[i] !== state.eeprom[i]) state.fresh.set(i, now);
    }
    state.eeprom = bytes;
    renderEeprom();
    const counter = (bytes[0] << 8) | bytes[1];
    $('startups').textContent = counter === 0xffff ? 'erased (ffff)' : String(counter);
  }
  function renderEeprom() {
    const bytes = state.eeprom;
    if (!bytes) return;
    const now = performance.now();
    for (const [i, when] of state.fresh) if (now - when > 3000) state.fresh.delete(i);
    const rows = [];
    for (let a = 0; a < bytes.length; a += 16) {
      let row = '<span class="addr">' + a.toString(16).padStart(4, '0') + '</span> ';
      for (let i = a; i < a + 16; i++) {
        const v = bytes[i].toString(16).padStart(2, '0');
        const cls = i < 2 ? 'counter' : state.fresh.has(i) ? 'fresh' : bytes[i] === 0xff ? 'ff' : '';
        row += (i % 8 === 0 ? ' ' : '') + (cls ? '<span class="' + cls + '">' + v + '</span>' : v) + ' ';
      }
      rows.push(row);
    }
    $('eeprom').innerHTML = rows.join('\n');
  }
  setInterval(() => { if (state.fresh.size) renderEeprom(); }, 1000);

  // ---- event log
  function addLog(entries, skipped) {
    // Bytes on the UARTs (one entry each) only when asked for; the console shows them anyway.
    if (!$('log-bytes').checked) entries = entries.filter(([, src, text]) => !(/^uart/.test(src) && /^(tx|rx) /.test(text)));
    // At full speed the log runs faster than anyone reads: show the newest.
    const shown = 60;
    if (entries.length > shown) {
      skipped += entries.length - shown;
      entries = entries.slice(-shown);
    }
    const el = $('log');
    const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 30;
    let html = '';
    if (skipped) html += '<div class="dim">… ' + skipped + ' entries not shown</div>';
    for (const [t, src, text] of entries) {
      const cls = /fault/.test(src + text) ? ' fault' : '';
      html += '<div class="entry' + cls + '"><span class="t">' + escapeHtml(t) + '</span> <span class="src">' +
        escapeHtml(src.padEnd(7)) + '</span> ' + escapeHtml(text) + '</div>';
    }
    el.insertAdjacentHTML('beforeend', html);
    while (el.childElementCount > 600) el.removeChild(el.firstElementChild);
    if (atBottom) el.scrollTop = el.scrollHeight;
  }

  // ---- logic-analyser strip
  const colours = { U1TX: '#ffb347', U1RX: '#ffd27f', RF1: '#ff6b6b', U2TX: '#4fb3ff', U2RX: '#8fd0ff',
    SCL: '#c38fff', SDA: '#e0b8ff', RB3: '#4be07a', RB4: '#ffc43b', RF0: '#5cb0ff' };
  function drawStrip() {
    const c = $('strip');
    const w = c.clientWidth, h = c.clientHeight;
    if (c.width !== w * devicePixelRatio) { c.width = w * devicePixelRatio; c.height = h * devicePixelRatio; }
    const g = c.getContext('2d');
    g.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
    g.clearRect(0, 0, w, h);
    const left = 52, right = w - 8, n = state.signals.length;
    const lane = (h - 18) / Math.max(n, 1);
    const t1 = state.t, t0 = t1 - state.window;
    const x = (t) => left + (right - left) * (t - t0) / state.window;
    g.font = '11px "DejaVu Sans Mono", monospace';
    g.strokeStyle = '#1e2833';
    g.fillStyle = '#5d6b7a';
    for (let s = Math.ceil(t0); s <= t1; s++) {
      g.beginPath(); g.moveTo(x(s), 0); g.lineTo(x(s), h - 14); g.stroke();
      g.fillText(s + ' s', x(s) - 8, h - 3);
    }
    state.signals.forEach((name, s) => {
      const top = s * lane + 4, hi = top + 3, lo = top + lane - 5;
      g.fillStyle = colours[name] || '#ccc';
      g.fillText(name, 4, top + lane / 2 + 3);
      g.strokeStyle = colours[name] || '#ccc';
      g.lineWidth = 1.2;
      g.beginPath();
      const e = state.edges[s];
      let level = e.length && e[0][0] <= t0 ? e[0][1] : (e.length ? 1 - e[0][1] : state.levels[s]);
      let px = left;
      g.moveTo(px, level ? hi : lo);
      for (const [t, v] of e) {
        if (t < t0) { level = v; g.moveTo(left, level ? hi : lo); continue; }
        const ex = x(t);
        g.lineTo(ex, level ? hi : lo);
        g.lineTo(ex, v ? hi : lo);
        level = v;
        px = ex;
      }
      g.lineTo(right, level ? hi : lo);
      g.stroke();
    });
  }
  window.addEventListener('resize', drawStrip);

  // ---- communicator registers
  function buildRegisters(wordCount, bitCount) {
    const words = $('words');
    for (let r = 0; r < wordCount; r++) {
      const label = document.createElement('label');
      label.innerHTML = '<span>' + r + '</span><input type="text" inputmode="numeric" maxlength="5">';
      const input = label.querySelector('input');
      input.id = 'word-' + r;
      input.onfocus = () => { input.dataset.editing = '1'; };
      input.onblur = () => { delete input.dataset.editing; };
      input.onkeydown = (e) => {
        if (e.key === 'Enter') { send('write-word ' + r + ' ' + input.value.trim()); input.blur(); }
        if (e.key === 'Escape') input.blur();
      };
      words.appendChild(label);
    }
    const bits = $('bits');
    for (let b = 0; b < bitCount; b++) {
      const button = document.createElement('button');
      button.id = 'bit-' + b;
      button.textContent = b;
      button.onclick = () => send('write-bit ' + b + ' ' + (button.classList.contains('on') ? 0 : 1));
      bits.appendChild(button);
    }
  }
  function registers(r) {
    $('poll').checked = r.polling;
    $('reg-error').textContent = r.error ? 'last answer: ' + r.error : '';
    r.words.forEach((v, i) => {
      const input = $('word-' + i);
      if (input && !input.dataset.editing) input.value = v;
    });
    r.bits.forEach((v, i) => { const b = $('bit-' + i); if (b) b.classList.toggle('on', !!v); });
  }

  function addFrames(frames) {
    const el = $('frames');
    let html = '';
    for (const f of frames) {
      html += '<div class="entry"><span class="t">' + escapeHtml(f.t) + '</span> <span class="src">' +
        (f.dir === 'from' ? 'board → modem' : 'modem → board') + '</span> ' + escapeHtml(f.what) + ', ' + f.length +
        ' bytes' + (f.checksum === 'good' ? '' : ', <span class="fault">bad checksum</span>') +
        (f.message ? ' · ' + escapeHtml(f.message) : '') + '<div class="dim">' + escapeHtml(f.hex) + '</div></div>';
    }
    el.insertAdjacentHTML('beforeend', html);
    while (el.childElementCount > 200) el.removeChild(el.firstElementChild);
    el.scrollTop = el.scrollHeight;
  }

  send = connect({
    hello, update, reply,
    opened: () => { state.connected = true; },
    closed: () => { state.connected = false; setRunState('disconnected', 'bad'); },
  });
})();
