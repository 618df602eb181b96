// The half of the page library that can reach the program. The desktop runtime runs it in a script
// world of its own ("zeva"), in the top frame only, before the page's scripts. The page's scripts, its
// frames and any popup live in other worlds: they never see the message handler, the document's key,
// or this script's state.
//
// The page library (zeva_page.js, in the page's world) and this relay share only the document: each
// sends text to the other as the detail of a DOM event on it.
//   page -> relay ("__zeva_out"): "h" hello; "p" pull the inbox; "i<call>:<JSON [command, args]>" a
//     call; "b<call>:<blob: URL> <command>" a call whose arguments are the bytes of that blob.
//   relay -> page ("__zeva_in"): "h" hello; "p<batch>" the inbox's next batch; "!<text>" the pull
//     failed; "a<batch>" a batch of its own (a call's answer given as the reply to the call, or the
//     refusal of a call).
// Both ends say hello when they start, so neither depends on which script the engine runs first.
// To the program, the relay posts one text: the document's key, then "p" (pull the inbox) or
// "i<call>:<JSON [command, args]>" (a call).
//
// The program hands the document's key to this world only, after the document commits (__zevaArm).
// What the page asks for before that waits here. A document that will never get a key (a popup's:
// the engine gives it the opener's scripts) is told so instead (__zevaDeny): its calls are refused
// with the program's reason, and its pulls are left unanswered.
(function () {
  'use strict';
  var root = window;
  var handlers = root.webkit && root.webkit.messageHandlers;
  var h = handlers ? handlers.zeva : null;
  if (!h || root.__zevaArm) return;

  var doc = document;
  var IN = '__zeva_in', OUT = '__zeva_out';
  var IPC_BASE = 'zeva-ipc://localhost/';
  var KEY = null;
  var DENIED = null;
  var waiting = [];

  function toPage(text) { doc.dispatchEvent(new CustomEvent(IN, { detail: text })); }
  function errorText(e) { return String(e && e.message ? e.message : e); }
  function refuse(call, e) { toPage('a' + JSON.stringify([null, ['a', call, 1, errorText(e)]])); }

  function pull() {
    h.postMessage(KEY + 'p').then(function (batch) { toPage('p' + batch); },
      function (e) { toPage('!' + errorText(e)); });
  }

  function call(call, body) {
    h.postMessage(KEY + 'i' + call + ':' + body).then(function (reply) {
      if (typeof reply === 'string') toPage('a' + reply);  // else the answer comes through the inbox
    }, function (e) { refuse(call, e); });
  }

  function bytesCall(call, rest) {
    var space = rest.indexOf(' ');
    var url = rest.slice(0, space), name = rest.slice(space + 1);
    if (space < 0 || url.slice(0, 5) !== 'blob:') { refuse(call, 'invalid bytes call'); return; }
    fetch(url).then(function (r) { return r.arrayBuffer(); }).then(function (bytes) {
      return fetch(IPC_BASE + 'invoke/' + KEY + '/' + call + '/' + encodeURIComponent(name),
                   { method: 'POST', body: bytes, cache: 'no-store' });
    }).then(function (r) {
      if (!r.ok) throw new Error('bytes call refused: ' + r.status);
    }).catch(function (e) { refuse(call, e); });
  }

  function handle(text) {
    var kind = text.charAt(0);
    if (kind === 'h') { toPage('h'); return; }
    if (KEY === null && DENIED === null) { waiting.push(text); return; }
    if (kind === 'p') { if (DENIED === null) pull(); return; }
    var colon = text.indexOf(':');
    var id = colon > 1 ? Number(text.slice(1, colon)) : 0;
    if (!(id > 0 && id <= Number.MAX_SAFE_INTEGER && Math.floor(id) === id)) return;
    if (DENIED !== null) refuse(id, DENIED);
    else if (kind === 'i') call(id, text.slice(colon + 1));
    else if (kind === 'b') bytesCall(id, text.slice(colon + 1));
  }

  function release() {
    var w = waiting;
    waiting = [];
    w.forEach(handle);
  }

  root.__zevaArm = function (key) {
    if (KEY !== null || DENIED !== null || typeof key !== 'string' || key === '') return;
    KEY = key;
    release();
  };
  root.__zevaDeny = function (why) {
    if (KEY !== null || DENIED !== null) return;
    DENIED = String(why);
    release();
  };
  if (typeof root.__zevaKey === 'string') {
    var early = root.__zevaKey;
    delete root.__zevaKey;
    root.__zevaArm(early);
  }
  if (typeof root.__zevaDenied === 'string') {
    var why = root.__zevaDenied;
    delete root.__zevaDenied;
    root.__zevaDeny(why);
  }
  doc.addEventListener(OUT, function (e) {
    if (typeof e.detail === 'string' && e.detail !== '') handle(e.detail);
  });
  toPage('h');
})();
