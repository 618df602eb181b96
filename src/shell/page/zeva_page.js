// The page side of the program's IPC: injected at document start into the top frame of every web view,
// before the page's own scripts. It creates window.__ZEVA__, which the module scripts extend:
//
//   __ZEVA__.invoke(cmd, args)      -> Promise: resolved with the answer (a JSON value, or an ArrayBuffer
//                                      for a raw answer), rejected with the error text (a string). args
//                                      may be an ArrayBuffer or a typed array: the call then carries bytes.
//   __ZEVA__.listen(event, handler) -> Promise of an unlisten function; handler({event, id, payload})
//   __ZEVA__.unlisten(event, handler) -> Promise, settled once the program has dropped the listener
//   __ZEVA__.emit(event, payload)   -> Promise (the event module's emit)
//   new __ZEVA__.Channel(onmessage)    a channel the program sends messages on, in order: JSON values,
//                                      or ArrayBuffers for raw messages. Sent as an argument it becomes
//                                      "__CHANNEL__:" + its number.
//
// Transport. Calls go to the program through the script message handler "zeva"; every message carries
// the run's invoke key (messages without it are dropped). The key is not part of this script: the
// program hands it over with __arm() after each document of one of ITS web views commits, and calls
// made before that wait here. A popup that the engine opens from such a web view runs this same script
// but is never armed, so it can never speak for the window that opened it; frames other than the top
// one get no copy of this script at all. The program answers nothing directly:
// everything for this page (answers, channel messages, events) waits in one ordered inbox, which the
// pump below pulls with a message whose reply is the next batch, as a JSON text:
//   [rawToken or null, entry, entry, ...]
// Raw bytes cannot ride in a script message reply, so the bytes of a batch wait in the program as one
// block, fetched once per batch from zeva-ipc://localhost/raw/<rawToken> as an ArrayBuffer (never as
// base64 text); a raw entry names its offset and length in that block. Entries:
//   ["a", call, 0, value]   answer        ["a", call, 1, text]        error
//   ["a", call, 2, off, n]  raw answer    ["c", chan, 0, value]       channel message
//   ["c", chan, 2, off, n]  raw message   ["x", chan]                 channel closed by the program
//   ["e", name, payload, [listener ids]]  event
// A call with bytes for arguments is a POST of the bytes to zeva-ipc://localhost/invoke/<key>/<call>/<cmd>;
// its answer comes through the inbox like any other.
(function () {
  'use strict';
  var root = window;
  if (root.__ZEVA__ && root.__ZEVA__.__core) return;  // one core per document

  var KEY = null;          // set once by __arm()
  var unsent = [];         // resumptions of the messages waiting for the key
  var pumpWanted = false;
  var CHANNEL_PREFIX = '__CHANNEL__:';
  var IPC_BASE = 'zeva-ipc://localhost/';

  function endpoint() {
    var w = root.webkit;
    return w && w.messageHandlers && w.messageHandlers.zeva ? w.messageHandlers.zeva : null;
  }

  var nextCall = 1;
  var nextChannel = 1;
  var nextListener = 1;
  var calls = new Map();      // call number -> {resolve, reject}
  var channels = new Map();   // channel number -> Channel
  var listeners = new Map();  // listener id -> {event, handler}
  var pumping = false;
  var pumpFailures = 0;

  function errorText(e) { return String(e && e.message ? e.message : e); }

  // Callbacks run as microtasks in inbox order, after the promise reactions queued before them, so a
  // channel message that follows an answer is seen after that answer's then().
  function later(fn) { Promise.resolve().then(fn); }

  function report(where, e) {
    try { console.error('[ZEVA] ' + where, e); } catch (_) { /* no console */ }
  }

  function fetchBlock(token) {
    if (token === null) return Promise.resolve(null);
    return fetch(IPC_BASE + 'raw/' + token, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('raw block ' + r.status);
      return r.arrayBuffer();
    });
  }

  function deliver(entries, block) {
    for (var i = 1; i < entries.length; i++) {
      var en = entries[i];
      var kind = en[0];
      if (kind === 'a') {
        var call = calls.get(en[1]);
        if (!call) continue;
        calls.delete(en[1]);
        if (en[2] === 0) call.resolve(en[3]);
        else if (en[2] === 2) {
          if (block) call.resolve(block.slice(en[3], en[3] + en[4]));
          else call.reject('raw answer lost');
        } else call.reject(en[3]);
      } else if (kind === 'c') {
        var ch = channels.get(en[1]);
        if (!ch) continue;
        var msg = en[2] === 2 ? (block ? block.slice(en[3], en[3] + en[4]) : null) : en[3];
        (function (c, m) {
          later(function () {
            try { c.onmessage(m); } catch (e) { report('channel handler', e); }
          });
        })(ch, msg);
      } else if (kind === 'x') {
        channels.delete(en[1]);
      } else if (kind === 'e') {
        var ids = en[3] || [];
        for (var k = 0; k < ids.length; k++) {
          var l = listeners.get(ids[k]);
          if (!l || l.event !== en[1]) continue;
          (function (h, ev) {
            later(function () {
              try { h(ev); } catch (e) { report('event handler', e); }
            });
          })(l.handler, { event: en[1], id: ids[k], payload: en[2] });
        }
      }
    }
  }

  // Posts a message with the key; before the key arrives, the message waits (its promise too).
  function send(msg) {
    var ep = endpoint();
    if (!ep) return Promise.reject(new Error('IPC unavailable in this page'));
    if (KEY === null) {
      return new Promise(function (resolve, reject) {
        unsent.push(function () { send(msg).then(resolve, reject); });
      });
    }
    msg.k = KEY;
    return ep.postMessage(msg);
  }

  function arm(key) {
    if (KEY !== null || typeof key !== 'string' || key === '') return;
    KEY = key;
    var waiting = unsent;
    unsent = [];
    waiting.forEach(function (resume) { resume(); });
    if (pumpWanted) ensurePump();
  }

  function pump() {
    var ep = endpoint();
    if (!ep) { pumping = false; return; }
    send({ t: 'p' }).then(function (text) {
      var entries = JSON.parse(text);
      return fetchBlock(entries[0]).then(function (block) { deliver(entries, block); },
        function (e) { report('raw block', e); deliver(entries, null); });
    }).then(function () {
      pumpFailures = 0;
      pump();
    }, function (e) {
      // A pull that a newer one replaced is refused; back off a little when that repeats.
      pumpFailures++;
      report('inbox pull failed', e);
      setTimeout(pump, Math.min(1000, 10 * pumpFailures));
    });
  }

  function ensurePump() {
    if (pumping) return;
    if (KEY === null) { pumpWanted = true; return; }
    pumping = true;
    pump();
  }

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var ep = endpoint();
      if (!ep) { reject('IPC unavailable in this page'); return; }
      var id = nextCall++;
      var name = String(cmd);
      var msg = null;
      if (!isBytes(args)) {
        try {
          msg = { t: 'i', i: id, c: name, j: JSON.stringify(args === undefined ? {} : args) };
        } catch (e) {
          reject(errorText(e));
          return;
        }
      }
      calls.set(id, { resolve: resolve, reject: reject });
      ensurePump();
      var sent = msg ? send(msg) : sendBytes(id, name, args);
      sent.catch(function (e) {
        if (!calls.has(id)) return;
        calls.delete(id);
        reject(errorText(e));
      });
    });
  }

  function sendBytes(id, name, bytes) {
    if (KEY === null) {
      return new Promise(function (resolve) { unsent.push(resolve); })
        .then(function () { return sendBytes(id, name, bytes); });
    }
    return fetch(IPC_BASE + 'invoke/' + KEY + '/' + id + '/' + encodeURIComponent(name),
                 { method: 'POST', body: bytes, cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('bytes call refused: ' + r.status);
    });
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) return new Channel(onmessage);
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
    ensurePump();
  }
  Channel.prototype.toJSON = function () { return CHANNEL_PREFIX + this.id; };

  function listen(event, handler) {
    var name = String(event);
    var id = nextListener++;
    var entry = { event: name, handler: handler, eventId: id };
    listeners.set(id, entry);
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function (eventId) {
      if (typeof eventId === 'number') entry.eventId = eventId;  // what unlisten must name
      return function () { return unlisten(name, id); };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  // Takes the listener id or the handler function; the promise settles once the program has dropped it.
  function unlisten(event, which) {
    var name = String(event);
    var done = [];
    listeners.forEach(function (l, id) {
      if (l.event !== name || (which !== id && which !== l.handler)) return;
      listeners.delete(id);
      done.push(invoke('plugin:event|unlisten', { event: name, eventId: l.eventId }).catch(function () {}));
    });
    return Promise.all(done).then(function () {});
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function namespace(module) {
    return { invoke: function (cmd, args) { return invoke('plugin:' + module + '|' + cmd, args); } };
  }

  var api = root.__ZEVA__ || {};
  api.__core = true;
  Object.defineProperty(api, '__arm', { value: arm, writable: false, configurable: false, enumerable: false });
  api.invoke = invoke;
  api.listen = listen;
  api.unlisten = unlisten;
  api.emit = emit;
  api.Channel = Channel;
  api.modules = api.modules || {};
  ['app', 'image', 'menu', 'path', 'resources', 'tray', 'webview', 'window'].forEach(function (m) {
    api[m] = api[m] || namespace(m);
  });
  api.event = api.event || { listen: listen, unlisten: unlisten, emit: emit };
  Object.defineProperty(root, '__ZEVA__', { value: api, writable: false, configurable: false, enumerable: false });
})();
