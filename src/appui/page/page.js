(function () {
  'use strict';

  // ---- small helpers ----
  var $ = function (id) { return document.getElementById(id); };
  var ICONS = {
    view: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
    control: '<path d="M5 3l6 17 2.5-7.5L21 10z"/><path d="M13.5 12.5L19 18"/>',
    clipboard: '<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4V3h6v1M9 10h6M9 14h6M9 18h3"/>',
    chat: '<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20.5l1.4-4.8A8 8 0 1 1 21 12z"/>',
    files: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
    file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
    terminal: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 9l3 3-3 3M12 15h5"/>',
    elevate: '<path d="M12 3l8 3v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6z"/>',
    record: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="4"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/>',
    restart: '<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>',
    ok: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
    pause: '<path d="M9 5v14M15 5v14"/>',
    stop: '<rect x="6" y="6" width="12" height="12" rx="2"/>',
    send: '<path d="M4 12l16-8-6 16-2.5-6.5z"/>'
  };
  function icon(name) {
    var body = ICONS[name] || ICONS.info;
    return '<svg class="i" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }
  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function str(v) { return v == null ? '' : String(v); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function hide(el, hidden) { el.classList.toggle('hidden', hidden); }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function clock() { var d = new Date(); return pad(d.getHours()) + ':' + pad(d.getMinutes()); }
  function initials(name) {
    var words = str(name).trim().split(/\s+/).filter(Boolean).slice(0, 2);
    var s = words.map(function (w) { return w.charAt(0); }).join('').toUpperCase();
    return s || '?';
  }

  // ---- talking to the agent ----
  function out(obj) {
    var text = JSON.stringify(obj);
    if (typeof window.yvoSend === 'function') { window.yvoSend(text); return; }
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.yvo;
    if (h) { h.postMessage(text); return; }
    (window.__yvoOut = window.__yvoOut || []).push(obj);
  }

  // ---- screens and toast ----
  var current = 's-code';
  function show(id) {
    if (id === current) return;
    document.querySelectorAll('.screen').forEach(function (s) { hide(s, s.id !== id); });
    current = id;
  }
  var toastTimer = 0;
  function toast(text, ms) {
    var t = $('toast');
    t.textContent = str(text);
    hide(t, false);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { hide(t, true); }, ms || 3200);
  }

  // ---- code entry ----
  var boxes = Array.prototype.slice.call(document.querySelectorAll('#digits .digit'));
  function codeValue() { return boxes.map(function (b) { return b.value; }).join(''); }
  function complete() { return /^\d{6}$/.test(codeValue()); }
  function refresh() {
    boxes.forEach(function (b) { b.classList.toggle('filled', /^\d$/.test(b.value)); });
    $('connectBtn').disabled = !complete();
  }
  function fillFrom(k, digits) {
    var n = 0;
    for (var i = k; i < boxes.length && n < digits.length; i++, n++) boxes[i].value = digits.charAt(n);
    boxes[Math.min(boxes.length - 1, k + digits.length)].focus();
    hide($('codeError'), true);
    refresh();
  }
  boxes.forEach(function (box, k) {
    box.addEventListener('input', function () {
      var digits = box.value.replace(/\D/g, '');
      if (digits.length > 1) { fillFrom(k, digits); return; }
      box.value = digits;
      if (digits && k < boxes.length - 1) boxes[k + 1].focus();
      hide($('codeError'), true);
      refresh();
      if (complete()) $('connectBtn').focus();
    });
    box.addEventListener('keydown', function (e) {
      if (e.key === 'Backspace' && box.value === '' && k > 0) {
        e.preventDefault();
        boxes[k - 1].value = '';
        boxes[k - 1].focus();
        refresh();
      } else if (e.key === 'ArrowLeft' && k > 0) {
        e.preventDefault();
        boxes[k - 1].focus();
      } else if (e.key === 'ArrowRight' && k < boxes.length - 1) {
        e.preventDefault();
        boxes[k + 1].focus();
      }
    });
    box.addEventListener('paste', function (e) {
      e.preventDefault();
      var text = (e.clipboardData || window.clipboardData).getData('text') || '';
      fillFrom(0, text.replace(/\D/g, ''));
    });
    box.addEventListener('focus', function () { box.select(); });
  });
  $('codeForm').addEventListener('submit', function (e) {
    e.preventDefault();
    if (!complete()) return;
    out({ t: 'code', code: codeValue() });
    waiting('Connecting to Halvorn…', 'Checking your code.');
  });
  function clearCode() {
    boxes.forEach(function (b) { b.value = ''; });
    refresh();
  }
  function focusFirstSoon() { setTimeout(function () { boxes[0].focus(); }, 50); }
  function codeEntry(m) {
    if (m.intro) $('introText').textContent = str(m.intro);
    clearCode();
    show('s-code');
    var err = $('codeError');
    if (m.error) {
      err.textContent = str(m.error);
      hide(err, false);
      var d = $('digits');
      d.classList.remove('shake');
      void d.offsetWidth;  // restart the animation
      d.classList.add('shake');
    } else {
      hide(err, true);
    }
    focusFirstSoon();
  }

  // ---- waiting ----
  function waiting(title, text) {
    $('waitTitle').textContent = str(title);
    $('waitText').textContent = str(text);
    show('s-wait');
  }

  // ---- consent ----
  var consentId = 0;
  var offeredPerms = [];
  function consent(m) {
    var perms = list(m.perms);
    consentId = m.id;
    offeredPerms = perms.map(function (p) { return p && p.id; });
    $('cAvatar').textContent = initials(m.tech);
    $('cTech').textContent = str(m.tech);
    $('cJob').textContent = m.job ? 'Job ' + m.job : '';
    $('cAsk').textContent = m.resume ? 'wants to reconnect to this computer.' : 'wants to connect to this computer.';
    $('consentStep').textContent = m.resume ? 'Reconnect' : 'Step 2 of 2';
    hide($('cElevated'), !m.elevated);
    hide($('allowAllBtn'), offeredPerms.indexOf('control') < 0);
    $('cPerms').innerHTML = perms.map(permRow).join('');
    hide($('cAdvanced'), true);
    hide($('moreBtn'), false);
    $('cChoose').classList.remove('dim');
    show('s-consent');
    $('s-consent').scrollTop = 0;
    $('allowViewBtn').focus({ preventScroll: true });
  }
  function permRow(p, i) {
    p = p || {};
    return '<div class="perm" role="switch" tabindex="0" aria-checked="true" data-id="' + esc(p.id) + '"' +
      (p.locked ? ' aria-readonly="true" data-locked="1"' : '') +
      ' aria-labelledby="pl' + i + '" aria-describedby="ph' + i + '">' +
      '<span class="picon">' + icon(p.id) + '</span>' +
      '<span class="ptext"><b id="pl' + i + '">' + esc(p.label) + '</b><small id="ph' + i + '">' + esc(p.hint) + '</small></span>' +
      '<span class="sw" aria-hidden="true"></span></div>';
  }
  function toggleRow(row) {
    if (row.dataset.locked) { toast('Seeing your screen is needed for remote support.'); return; }
    row.setAttribute('aria-checked', row.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
  }
  $('cPerms').addEventListener('click', function (e) {
    var row = e.target.closest('.perm');
    if (row) toggleRow(row);
  });
  $('cPerms').addEventListener('keydown', function (e) {
    var row = e.target.closest('.perm');
    if (row && (e.key === ' ' || e.key === 'Enter')) { e.preventDefault(); toggleRow(row); }
  });
  function allow(perms) {
    out({ t: 'consent', id: consentId, allow: true, perms: perms });
    waiting('Starting the session…', 'Connecting you to your technician.');
  }
  $('allowViewBtn').addEventListener('click', function () { allow(['view']); });
  $('allowAllBtn').addEventListener('click', function () { allow(offeredPerms.slice()); });
  $('moreBtn').addEventListener('click', function () {
    hide($('cAdvanced'), false);
    hide($('moreBtn'), true);
    $('cChoose').classList.add('dim');
    var s = $('s-consent');
    s.scrollTop = s.scrollHeight;
  });
  $('allowSelBtn').addEventListener('click', function () {
    var rows = Array.prototype.slice.call(document.querySelectorAll('#cPerms .perm'));
    allow(rows.filter(function (r) { return r.getAttribute('aria-checked') === 'true'; })
      .map(function (r) { return r.dataset.id; }));
  });
  $('declineBtn').addEventListener('click', function () {
    out({ t: 'consent', id: consentId, allow: false, perms: [] });
    waiting('Declined', 'Nothing was shared.');
  });

  // ---- set-up ----
  var STEPS = {
    screen: { title: 'See your screen', sub: 'Lets your technician view your screen to help you', icon: 'view' },
    control: { title: 'Use your mouse & keyboard', sub: 'Lets your technician fix things on your screen', icon: 'control' }
  };
  // Where the system asks in a question of its own (a Wayland desktop), the
  // steps say which choice to make there.
  var inQuestion = false, say = {};
  function slowHint() {
    return inQuestion ? 'Can\u2019t see the question? It may be behind this window.'
      : 'If nothing happens after you switch it on, close Varnelle and open it again.';
  }
  function setup(m) {
    inQuestion = !!m.question;
    say = m.say && typeof m.say === 'object' ? m.say : {};
    var steps = list(m.steps).filter(function (s) { return s && STEPS.hasOwnProperty(s.id); });
    $('setupSteps').innerHTML = steps.map(function (s) {
      var d = STEPS[s.id];
      return '<div class="step" data-id="' + s.id + '">' +
        '<span class="sicon">' + icon(d.icon) + '</span>' +
        '<div><b>' + esc(d.title) + '</b><small>' + esc(inQuestion && say[s.id] ? str(say[s.id]) : d.sub) + '</small></div>' +
        '<span class="state"><span class="spinner" role="img" aria-label="Waiting"></span>' +
        '<span class="tick hidden" role="img" aria-label="Done">' + icon('ok') + '</span></span>' +
        '<button class="btn small primary go" type="button">' + (inQuestion ? 'Ask again' : 'Open settings for me') + '</button>' +
        '<p class="hint hidden">' + esc(slowHint()) + '</p></div>';
    }).join('');
    steps.forEach(function (s) { stepDone(card(s.id), !!s.done); });
    $('setupTitle').textContent = steps.length > 1 ? 'Two quick things' : 'One quick thing';
    show('s-setup');
  }
  function card(id) {
    return Array.prototype.slice.call(document.querySelectorAll('#setupSteps .step'))
      .filter(function (c) { return c.dataset.id === id; })[0];
  }
  function stepDone(c, done) {
    c.classList.toggle('done', done);
    hide(c.querySelector('.spinner'), done);
    hide(c.querySelector('.tick'), !done);
    // The system's question is on screen already: asking again is for after a refusal.
    hide(c.querySelector('.go'), done || inQuestion);
  }
  $('setupSteps').addEventListener('click', function (e) {
    var btn = e.target.closest('.go');
    if (!btn) return;
    out({ t: 'open-setting', which: btn.closest('.step').dataset.id });
    if (inQuestion) {
      hide(btn, true);
      hide(btn.closest('.step').querySelector('.hint'), true);
    } else {
      toast('Opening your system settings \u2014 switch Varnelle on, then come back here.');
    }
  });
  function setupStep(m) {
    var c = card(m.id);
    if (!c) return;
    stepDone(c, !!m.done);
    var hint = c.querySelector('.hint');
    if (m.refused && !m.done) {
      var why = str(m.refused);
      hint.textContent = why.charAt(0).toUpperCase() + why.slice(1) + '. Press \u201cAsk again\u201d to try once more.';
      hide(hint, false);
      hide(c.querySelector('.go'), false);
      return;
    }
    hint.textContent = slowHint();
    hide(hint, !(m.slow && !m.done));
  }

  // ---- live session ----
  var since = 0, timer = 0, paused = false;
  function fmt(secs) {
    var h = Math.floor(secs / 3600), m = Math.floor(secs / 60) % 60, s = secs % 60;
    return h > 0 ? h + ':' + pad(m) + ':' + pad(s) : m + ':' + pad(s);
  }
  function tick() { $('lTimer').textContent = fmt(Math.floor((Date.now() - since) / 1000)); }
  function live(m) {
    $('lAvatar').textContent = initials(m.tech);
    $('lTech').textContent = str(m.tech) + ' from Halvorn';
    $('lPerms').innerHTML = list(m.perms).map(function (p) { return '<span class="chip">' + esc(p) + '</span>'; }).join('');
    $('lKeys').innerHTML = m.keys ? 'Press <kbd>' + esc(m.keys) + '</kbd> at any time to end the session.' : '';
    hide($('lKeys'), !m.keys);
    if (!since) {
      since = Date.now();
      timer = setInterval(tick, 1000);
      tick();
    }
    setPaused(paused);
    show('s-live');
  }
  function setPaused(on) {
    paused = !!on;
    hide($('pausedBar'), !paused);
    $('pauseBtn').setAttribute('aria-pressed', paused ? 'true' : 'false');
    $('pauseLabel').textContent = paused ? 'Resume' : 'Pause';
    $('lState').textContent = paused ? 'Sharing paused' : 'Viewing your screen';
    $('lState').parentNode.classList.toggle('paused', paused);
  }
  function addToFeed(html) {
    var feed = $('feed');
    var atEnd = feed.scrollHeight - feed.scrollTop - feed.clientHeight <= 40;
    hide($('feedEmpty'), true);
    feed.insertAdjacentHTML('beforeend', html);
    if (atEnd) feed.scrollTop = feed.scrollHeight;
  }
  function activityIcon(text) {
    var t = text.toLowerCase();
    if (t.indexOf('file') >= 0) return 'file';
    if (t.indexOf('restart') >= 0) return 'restart';
    if (/command|terminal|powershell/.test(t)) return 'terminal';
    if (t.indexOf('record') >= 0) return 'record';
    return 'info';
  }
  function activity(text) {
    text = str(text);
    addToFeed('<div class="act">' + icon(activityIcon(text)) + '<span>' + esc(text) + '</span><time>' + clock() + '</time></div>');
  }
  function bubble(mine, from, text) {
    addToFeed('<div class="bubble ' + (mine ? 'me' : 'them') + '"><span class="who">' +
      esc(mine ? 'You' : from) + ' · <time>' + clock() + '</time></span><p>' + esc(text) + '</p></div>');
  }
  $('chatForm').addEventListener('submit', function (e) {
    e.preventDefault();
    var text = $('chatIn').value.trim();
    if (!text) return;
    out({ t: 'chat', text: text });
    bubble(true, '', text);
    $('chatIn').value = '';
  });
  $('fileBtn').addEventListener('click', function () { out({ t: 'file' }); });
  $('pauseBtn').addEventListener('click', function () { out({ t: paused ? 'resume' : 'pause' }); });
  $('resumeBtn').addEventListener('click', function () { out({ t: 'resume' }); });
  $('endBtn').addEventListener('click', function () {
    queueAsk({ id: -1, title: 'End the session?', text: 'Your technician will be disconnected straight away.',
      yes: 'End session', no: 'Keep going', icon: 'info', danger: true });
  });

  // ---- questions ----
  var END = -1;
  var asks = [], askId = null, shownAt = 0, focusBefore = null;
  function queueAsk(q) {
    if (asks.some(function (a) { return a.id === q.id; })) return;
    asks.push(q);
    if (asks.length === 1) {
      focusBefore = document.activeElement;
      showAsk();
    }
  }
  // When the questions are done, the keyboard goes back where it was, or
  // to the message box during a session.
  function refocus() {
    var was = focusBefore !== document.body && focusBefore;
    var back = was && was.getClientRects().length ? was : current === 's-live' ? $('chatIn') : null;
    focusBefore = null;
    if (back) back.focus();
  }
  function showAsk() {
    if (!asks.length) {
      hide($('modal'), true);
      if (askId === END) out({ t: 'confirm', yes: false });
      if (askId !== null) refocus();
      askId = null;
      return;
    }
    var q = asks[0];
    askId = q.id;
    shownAt = Date.now();
    out({ t: 'confirm', yes: q.id === END });
    $('mTitle').textContent = str(q.title);
    $('mText').textContent = str(q.text);
    $('mYes').textContent = str(q.yes || 'Allow');
    $('mNo').textContent = str(q.no || 'No');
    $('mIcon').innerHTML = icon(q.icon || 'info');
    $('mYes').className = 'btn ' + (q.danger ? 'danger' : 'primary');
    hide($('modal'), false);
    $('mNo').focus();
  }
  function dropAsk(id) {
    var i = asks.findIndex(function (a) { return a.id === id; });
    if (i < 0) return;
    asks.splice(i, 1);
    if (id === askId) showAsk();
  }
  function answer(yes) {
    if (askId === null) return;
    if (Date.now() - shownAt < 500) return;  // a double click must not answer the next question too
    if (askId === END) {
      if (yes) out({ t: 'end' });
    } else {
      out({ t: 'ask', id: askId, yes: yes });
    }
    dropAsk(askId);
  }
  $('mYes').addEventListener('click', function () { answer(true); });
  $('mNo').addEventListener('click', function () { answer(false); });

  // ---- ended ----
  function ended(m) {
    clearInterval(timer);
    var minutes = since ? Math.max(1, Math.round((Date.now() - since) / 60000)) : 0;
    since = 0;
    asks = [];
    showAsk();
    $('endedText').textContent = m.text ? str(m.text) : 'Nothing is being shared any more.';
    $('summary').textContent = 'Session length: ' + minutes + ' minute' + (minutes === 1 ? '' : 's');
    hide($('summary'), minutes === 0);
    show('s-ended');
  }
  $('closeBtn').addEventListener('click', function () { out({ t: 'close' }); });
  $('againBtn').addEventListener('click', function () {
    clearCode();
    hide($('codeError'), true);
    show('s-code');
    focusFirstSoon();
  });

  // ---- messages from the agent ----
  var HANDLERS = {
    code: codeEntry,
    wait: function (m) { waiting(m.title || 'Connecting to Halvorn…', m.text); },
    status: function (m) {
      if (current === 's-wait') $('waitText').textContent = str(m.text);
      else if (current === 's-live' && m.text) activity(m.text);
    },
    consent: consent,
    setup: setup,
    'setup-step': setupStep,
    'setup-done': function () { waiting('Getting things ready…', 'Thank you — connecting you to your technician.'); },
    live: live,
    activity: function (m) { if (current === 's-live') activity(m.text); },
    chat: function (m) {
      bubble(false, m.from, str(m.text));
      if (document.hidden || current !== 's-live') toast(str(m.from) + ': ' + str(m.text));
    },
    rec: function (m) {
      hide($('rec'), !m.on);
      if (m.on) activity('This session is now being recorded.');
    },
    paused: function (m) { setPaused(m.on); },
    ask: function (m) { queueAsk(m); },
    askCancel: function (m) { dropAsk(m.id); },
    ended: ended,
    dev: function (m) { $('dev').textContent = str(m.text); hide($('dev'), false); },
    version: function (m) { $('version').textContent = 'Version ' + str(m.text); },
    toast: function (m) { toast(m.text); }
  };
  window.yvo = {
    recv: function (m) {
      if (!m || typeof m !== 'object' || !HANDLERS.hasOwnProperty(m.t)) return;
      HANDLERS[m.t](m);
    }
  };

  // ---- behaving like an application window, not a browser ----
  var BLOCKED_WITH_CTRL = 'rpfgjusont+-=0';
  window.addEventListener('keydown', function (e) {
    var k = e.key;
    var blocked = /^(F3|F5|F7|F12|BrowserRefresh)$/.test(k) ||
      ((e.ctrlKey || e.metaKey) && k.length === 1 && BLOCKED_WITH_CTRL.indexOf(k.toLowerCase()) >= 0) ||
      (e.altKey && (k === 'ArrowLeft' || k === 'ArrowRight'));
    if (blocked) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (k === 'Escape' && !$('modal').classList.contains('hidden')) {
      e.preventDefault();
      answer(false);
    }
  }, true);
  document.addEventListener('contextmenu', function (e) {
    if (!e.target.closest || !e.target.closest('input, #feed')) e.preventDefault();
  });
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
  window.addEventListener('wheel', function (e) { if (e.ctrlKey) e.preventDefault(); }, { passive: false });

  // ---- start ----
  document.querySelectorAll('[data-icon]').forEach(function (el) { el.innerHTML = icon(el.dataset.icon); });
  refresh();
  boxes[0].focus();
  out({ t: 'ready' });
})();
