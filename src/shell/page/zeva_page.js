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
// Transport. This script cannot reach the program itself: its partner, the relay
// (zeva_page_relay.js), runs in a script world of the program's own in the same top frame, and only
// that world has the message handler and the document's key. Frames other than the top one get
// neither script, and page scripts (of this page, its frames or a popup) can never read the key. The
// two scripts talk through DOM events on the document whose details are texts (see the relay). The
// relay forwards each call; a call's answer comes back as the reply to it when nothing else waits
// for the page, else through the page's inbox, which keeps one order for everything the program
// sends this page (answers, channel messages, events). The pump below pulls the inbox through the
// relay; the reply is the next batch, as a JSON text:
//   [rawToken or null, entry, entry, ...]
// A direct answer is a batch of one entry. Raw bytes cannot ride in a message reply, so the bytes of
// a batch wait in the program as one block, fetched once per batch from
// zeva-ipc://localhost/raw/<rawToken> as an ArrayBuffer (never as base64 text); a raw entry names its
// offset and length in that block. Entries:
//   ["a", call, 0, value]   answer        ["a", call, 1, text]        error
//   ["a", call, 2, off, n]  raw answer    ["c", chan, 0, value]       channel message
//   ["c", chan, 2, off, n]  raw message   ["x", chan]                 channel closed by the program
//   ["a", call, 3, off, n]  long answer: its JSON text, as UTF-8 bytes in the block
//   ["e", name, payload, [listener ids]]  event
// A long answer (more than 64 KiB of JSON) travels in the block, so that the program's UI thread never
// copies it into a message; the page decodes it here.
// Batches are handled one after the other, in the order they arrive, whatever a block fetch costs; a
// batch without raw bytes that finds none waiting before it is handled at once, in the event that
// brought it.
// A call with bytes for arguments hands the relay a blob: URL of the bytes, which the relay POSTs to
// the program; its answer comes through the inbox like any other.
(function () {
  'use strict';
  var root = window;
  if (root.__ZEVA__ && root.__ZEVA__.__core) return;  // one core per document

  var CHANNEL_PREFIX = '__CHANNEL__:';
  var IPC_BASE = 'zeva-ipc://localhost/';
  var IN = '__zeva_in', OUT = '__zeva_out';
  // Taken now, so that page scripts that replace them later do not break the transport.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenOn = EventTarget.prototype.addEventListener;
  var NewEvent = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var utf8 = new TextDecoder();

  var relayReady = false;
  var outbox = [];            // texts for the relay, until it has said hello
  var chain = Promise.resolve();  // batches, one after the other
  var queued = 0;                 // batches on the chain, not yet delivered

  var nextCall = 1;
  var nextChannel = 1;
  var nextListener = 1;
  var calls = new Map();      // call number -> {resolve, reject, blob}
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

  function toRelay(text) {
    if (!relayReady) { outbox.push(text); return; }
    dispatch.call(doc, new NewEvent(OUT, { detail: text }));
  }

  function fetchBlock(token) {
    if (token === null) return Promise.resolve(null);
    return fetch(IPC_BASE + 'raw/' + token, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('raw block ' + r.status);
      return r.arrayBuffer();
    });
  }

  // The bytes of one raw entry: the block itself when the entry is all of it (no copy).
  function part(block, off, n) {
    if (!block) return null;
    return off === 0 && n === block.byteLength ? block : block.slice(off, off + n);
  }

  function settle(id, ok, value) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (call.blob) URL.revokeObjectURL(call.blob);
    if (ok) call.resolve(value); else call.reject(value);
  }

  // A long answer's JSON text, read from the block where it lies.
  function settleLong(id, block, off, n) {
    if (!block) { settle(id, false, 'long answer lost'); return; }
    var value;
    try {
      value = parse(utf8.decode(new Uint8Array(block, off, n)));
    } catch (e) {
      settle(id, false, errorText(e));
      return;
    }
    settle(id, true, value);
  }

  function deliver(entries, block) {
    for (var i = 1; i < entries.length; i++) {
      var en = entries[i];
      var kind = en[0];
      if (kind === 'a') {
        if (en[2] === 0) settle(en[1], true, en[3]);
        else if (en[2] === 2) {
          var bytes = part(block, en[3], en[4]);
          if (bytes) settle(en[1], true, bytes); else settle(en[1], false, 'raw answer lost');
        } else if (en[2] === 3) {
          settleLong(en[1], block, en[3], en[4]);
        } else settle(en[1], false, en[3]);
      } else if (kind === 'c') {
        var ch = channels.get(en[1]);
        if (!ch) continue;
        var msg = en[2] === 2 ? part(block, en[3], en[4]) : en[3];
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

  // Hands one batch to the page in arrival order; a batch of the pump pulls again once it is
  // delivered. A batch without raw bytes that finds none before it is delivered at once; the others
  // wait on the chain behind those before them, whatever a block fetch costs.
  function take(text, pulled) {
    var entries;
    try {
      entries = parse(text);
      if (typeof entries !== 'object' || entries === null) throw new Error('not a batch');
    } catch (e) {
      report('inbox batch', e);
      if (pulled) pump();
      return;
    }
    if (queued === 0 && entries[0] === null) {
      try {
        deliver(entries, null);
      } catch (e) {
        report('inbox batch', e);
      }
      if (pulled) { pumpFailures = 0; pump(); }
      return;
    }
    queued++;
    chain = chain.then(function () {
      return fetchBlock(entries[0]).then(function (block) { deliver(entries, block); },
        function (e) { report('raw block', e); deliver(entries, null); });
    }).then(function () {
      queued--;
      if (pulled) { pumpFailures = 0; pump(); }
    }, function (e) {
      queued--;
      report('inbox batch', e);
      if (pulled) pump();
    });
  }

  function fromRelay(e) {
    var text = e.detail;
    if (typeof text !== 'string' || text === '') return;
    var kind = text.charAt(0);
    if (kind === 'h') {
      if (relayReady) return;
      relayReady = true;
      var w = outbox;
      outbox = [];
      w.forEach(toRelay);
    } else if (kind === 'a') {
      take(text.slice(1), false);
    } else if (kind === 'p') {
      take(text.slice(1), true);
    } else if (kind === '!') {
      // A pull that a newer one replaced is refused; back off a little when that repeats.
      pumpFailures++;
      report('inbox pull failed', text.slice(1));
      setTimeout(pump, Math.min(1000, 10 * pumpFailures));
    }
  }

  function pump() { toRelay('p'); }

  function ensurePump() {
    if (pumping) return;
    pumping = true;
    pump();
  }

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var name = String(cmd);
      var text;
      var entry = { resolve: resolve, reject: reject, blob: null };
      if (isBytes(args)) {
        entry.blob = URL.createObjectURL(new Blob([args]));
        text = 'b' + id + ':' + entry.blob + ' ' + name;
      } else {
        try {
          text = 'i' + id + ':' + stringify([name, args === undefined ? {} : args]);
        } catch (e) {
          reject(errorText(e));
          return;
        }
      }
      calls.set(id, entry);
      ensurePump();
      toRelay(text);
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

  listenOn.call(doc, IN, fromRelay);
  dispatch.call(doc, new NewEvent(OUT, { detail: 'h' }));

  var api = root.__ZEVA__ || {};
  api.__core = true;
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
