// The network's page: the nodes, the frame on the line, the line's load and
// one node's console, over the same WebSocket as the board's page
// (shared.js); the JSON comes from network_view.cpp.
(function () {
  'use strict';
  const { $, makeTerminal, terminalText, showMessage, connect, formatTime, escapeHtml, setRunState, showRun } = window.TesmarShared;
  let send = () => {};
  const state = { nodes: new Map(), line: null, t: 0, paused: false, realtime: true, updates: 0, connected: false,
    console: { address: null, text: '' }, events: 0 };
  window.tesmarNetwork = state;   // for people poking at the page, and for the browser tests
  state.send = (line) => send(line);

  // Made when the console is first shown: a terminal opened while hidden
  // measures its characters as nothing wide.
  let term = null;
  state.consoleText = () => terminalText(term, $('console'));

  // ---- controls
  $('pause').onclick = () => send(state.paused ? 'run' : 'pause');
  $('step-window').onclick = () => send('step window');
  $('step-second').onclick = () => send('step second');
  $('speed-realtime').onclick = () => send('speed realtime');
  $('speed-max').onclick = () => send('speed max');
  $('console-close').onclick = () => {
    send('console off');
    state.console.address = null;
    $('console-card').classList.add('hidden');
    for (const row of document.querySelectorAll('#nodes tr.chosen')) row.classList.remove('chosen');
  };
  function openConsole(address) {
    send('console ' + address);
  }

  function reply(m) {
    if (!m.ok) showMessage('Refused: ' + m.error, false);
    else if (!m.command.startsWith('console')) showMessage('Done: ' + m.command, true);
  }

  // ---- nodes
  const stateClass = { 'running': 'running', 'powered off': 'bad', 'resetting': 'paused' };
  function node(n) {
    state.nodes.set(n.address, n);
    let row = $('node-' + n.address);
    if (!row) {
      row = document.createElement('tr');
      row.id = 'node-' + n.address;
      row.className = 'node';
      row.innerHTML = '<td class="address"></td><td class="id"></td><td class="name"></td><td><span class="state tag"></span></td>' +
        '<td class="boots"></td><td class="requests"></td><td class="answered"></td><td class="failed"></td>' +
        '<td class="actions"><button class="reset" title="reset button">reset</button><button class="power" title="power cycle">power</button></td>';
      row.onclick = () => openConsole(n.address);
      row.querySelector('.reset').onclick = (e) => { e.stopPropagation(); send('node ' + n.address + ' reset'); };
      row.querySelector('.power').onclick = (e) => { e.stopPropagation(); send('node ' + n.address + ' power-cycle'); };
      $('nodes').querySelector('tbody').appendChild(row);
    }
    for (const k of ['address', 'id', 'name', 'boots', 'requests', 'answered', 'failed']) row.querySelector('.' + k).textContent = n[k];
    const s = row.querySelector('.state');
    s.textContent = n.state;
    s.className = 'state tag ' + (stateClass[n.state] || '');
  }

  // ---- the line
  function frameText(f) {
    return escapeHtml(f.kind) + ' <b>' + escapeHtml(f.who) + '</b>, ' + f.bytes + ' bytes' +
      (f.message ? ' · ' + escapeHtml(f.message) : '');
  }
  function line(l) {
    state.line = l;
    $('line-busy').textContent = l.busy ? 'busy' : 'idle';
    $('line-busy').className = 'tag ' + (l.busy ? 'busy' : '');
    l.load.forEach((v, k) => {
      $('load-' + k).textContent = (100 * v).toFixed(1) + ' %';
      $('load-bar-' + k).style.width = Math.min(100, 100 * v) + '%';
    });
    const c = l.counts;
    $('line-counts').textContent = c.frames + ' frames, ' + c.deferrals + ' deferred, ' + c.collisions + ' collisions, ' +
      c.not_acknowledged + ' not acknowledged, ' + c.lost + ' lost, ' + c.delivered + ' delivered';
    const on = l.frames.filter((f) => f.on);
    $('on-line').innerHTML = on.length ? on.map((f) => '<div class="frame on' + (f.collided ? ' collided' : '') + '">' + frameText(f) +
      (f.collided ? ' <span class="fault">collision</span>' : '') + '</div>').join('') : '<span class="dim">nothing</span>';
    $('frames').innerHTML = l.frames.slice().reverse().map((f) => {
      const fate = f.fate ? f.fate : (f.on ? 'on the line' : '');
      const bad = f.collided || (f.fate && f.fate !== 'delivered');
      return '<div class="entry' + (f.on ? ' on' : '') + '"><span class="t">' + formatTime(f.start) + '</span> <span class="fate ' +
        (bad ? 'fault' : 'dim') + '">' + escapeHtml(fate + (f.collided && f.fate !== 'lost' ? ' (collision)' : '')) + '</span> ' + frameText(f) + '</div>';
    }).join('');
  }
  function events(list, skipped) {
    const el = $('events');
    const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 30;
    let html = skipped ? '<div class="dim">… ' + skipped + ' events not shown</div>' : '';
    for (const [t, kind, text] of list) {
      const bad = kind === 'collision' || kind === 'lost' || kind === 'not acknowledged' || kind === 'given up';
      html += '<div class="entry ' + (bad ? 'fault' : '') + '" data-kind="' + escapeHtml(kind) + '"><span class="t">' + formatTime(t) +
        '</span> <span class="src">' + escapeHtml(kind.padEnd(9)) + '</span> ' + escapeHtml(text) + '</div>';
    }
    state.events += list.length;
    el.insertAdjacentHTML('beforeend', html);
    while (el.childElementCount > 600) el.removeChild(el.firstElementChild);
    if (atBottom) el.scrollTop = el.scrollHeight;
  }

  // ---- the chosen node's console
  function consoleBytes(c) {
    if (c.whole || state.console.address !== c.address) {
      state.console = { address: c.address, text: '' };
      $('console-node').textContent = 'node ' + c.address;
      $('console-card').classList.remove('hidden');
      if (!term) term = makeTerminal($('console'), 16, null);
      else term.reset();
      for (const row of document.querySelectorAll('#nodes tr.node')) row.classList.toggle('chosen', row.id === 'node-' + c.address);
    }
    // One code point per byte (ISO 8859-1); the board ends lines with CR LF.
    let text = c.text;
    if (c.skipped) text = '\r\n[… ' + c.skipped + ' bytes not shown]\r\n' + text;
    if (term) term.write(text);
    state.console.text = (state.console.text + text).slice(-20000);
  }

  function hello(m) {
    $('network').textContent = 'network ' + m.network + ' · ' + m.nodes.length + ' boards · ' + m.bit_rate + ' bit/s · window ' + m.lookahead_ms + ' ms';
    $('modem').textContent = m.modem_port ? '· concentrator on tcp:' + m.modem_port : '· no concentrator connection';
    m.load_windows.forEach((w, k) => { $('load-window-' + k).textContent = w; });
    m.nodes.forEach(node);
    line(m.line);
    events(m.events, 0);
  }
  function update(m) {
    state.updates++;
    state.t = m.t;
    state.paused = m.paused;
    state.realtime = m.realtime;
    showRun(m, ['step-window', 'step-second']);
    if (m.nodes) m.nodes.forEach(node);
    line(m.line);
    if (m.events || m.events_skipped) events(m.events || [], m.events_skipped || 0);
    if (m.console) consoleBytes(m.console);
  }

  send = connect({
    hello, update, reply,
    opened: () => { state.connected = true; },
    closed: () => { state.connected = false; setRunState('disconnected', 'bad'); },
  });
})();
