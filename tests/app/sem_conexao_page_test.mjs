// The offline page's script under Node: the page's one script runs in a context whose DOM, fetch,
// timers, clock and random numbers belong to the test.
// Usage: node sem_conexao_page_test.mjs <path of sem_conexao.html>
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const template = readFileSync(process.argv[2], "utf8");
const script = template.slice(template.indexOf("<script>") + 8, template.indexOf("</script>"));

// A page with virtual time: timers fire only when the test moves the time on.
function page({ random = 0.5, destino = "https://app.zeva.example/painel?x=1", pausa = 2000 } = {}) {
  let now = 1_000_000;
  let nextId = 1;
  const timers = new Map();  // id -> { at, fn, every }
  const listeners = { window: {}, tentar: {} };
  const fetches = [];       // { url, opts, resolve, reject }
  const replaced = [];
  const el = (id) => ({
    id, textContent: "", disabled: false,
    addEventListener(type, fn) { (listeners[id] ??= {})[type] = fn; },
  });
  const elements = { tentar: el("tentar"), estado: el("estado") };
  const context = {
    URL, AbortController,
    Math: Object.create(Math, { random: { value: () => random } }),
    Date: { now: () => now },
    document: { getElementById: (id) => elements[id] ?? null },
    window: { addEventListener(type, fn) { listeners.window[type] = fn; } },
    location: { replace(u) { replaced.push(u); } },
    setTimeout(fn, ms) { const id = nextId++; timers.set(id, { at: now + ms, fn }); return id; },
    setInterval(fn, ms) { const id = nextId++; timers.set(id, { at: now + ms, fn, every: ms }); return id; },
    clearTimeout(id) { timers.delete(id); },
    clearInterval(id) { timers.delete(id); },
    fetch(url, opts) {
      return new Promise((resolve, reject) => {
        fetches.push({ url, opts, resolve, reject });
        opts.signal.addEventListener("abort", () => reject(new Error("aborted")));
      });
    },
  };
  const filled = script.replace("__DESTINO__", JSON.stringify(destino)).replace("__RECUO_MS__", String(pausa));
  vm.runInNewContext(filled, context);

  // Moves the virtual time on by ms, firing timers in order.
  function advance(ms) {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      now = t.at;
      if (t.every) t.at += t.every; else timers.delete(id);
      t.fn();
    }
    now = end;
  }
  const settle = () => new Promise((r) => setImmediate(r));
  return { elements, listeners, fetches, replaced, advance, settle, get now() { return now; } };
}

test("the first try waits the pause give or take 30% and counts down whole seconds", () => {
  for (const [r, wait] of [[0, 1400], [0.5, 2000], [0.999999, 2600]]) {
    const p = page({ random: r });
    assert.equal(p.elements.estado.textContent, `Nova tentativa em ${Math.ceil(wait / 1000)} s`);
    p.advance(1000);
    assert.equal(p.elements.estado.textContent, `Nova tentativa em ${Math.ceil((wait - 1000) / 1000)} s`);
    p.advance(wait - 1000 - 1);
    assert.equal(p.fetches.length, 0, `r=${r}: no try before ${wait} ms`);
    p.advance(1);
    assert.equal(p.fetches.length, 1, `r=${r}: the try at ${wait} ms`);
  }
});

test("the probe is the health address of the destination's origin, no-cors and not cached", () => {
  const p = page();
  p.advance(2000);
  assert.equal(p.fetches[0].url, "https://app.zeva.example/api/health");
  assert.equal(p.fetches[0].opts.mode, "no-cors");
  assert.equal(p.fetches[0].opts.cache, "no-store");
  assert.equal(p.elements.estado.textContent, "Tentando conectar…");
  assert.equal(p.elements.tentar.disabled, true);
});

test("failed probes wait 2, 4, 8, 16, 30 and 30 seconds", async () => {
  const p = page();
  const at = [];
  let start = p.now;
  for (let i = 0; i < 6; i++) {
    while (p.fetches.length === i) p.advance(1);
    at.push(p.now - start);
    start = p.now;
    p.fetches[i].reject(new TypeError("Failed to fetch"));
    await p.settle();
    assert.equal(p.elements.tentar.disabled, false);
  }
  assert.deepEqual(at, [2000, 4000, 8000, 16000, 30000, 30000]);
  assert.deepEqual(p.replaced, []);
});

test("any answer, an opaque one included, goes back to the destination without a history entry", async () => {
  const p = page({ destino: "https://app.zeva.example/a?b=</script>" });
  p.advance(2000);
  p.fetches[0].resolve({ type: "opaque", status: 0 });
  await p.settle();
  assert.equal(p.elements.estado.textContent, "Conectado — abrindo…");
  assert.deepEqual(p.replaced, ["https://app.zeva.example/a?b=</script>"]);
  assert.equal(p.elements.tentar.disabled, false);
});

test("a probe with no answer is aborted after 8 s and the next try is scheduled", async () => {
  const p = page();
  p.advance(2000);
  p.advance(7999);
  assert.equal(p.fetches[0].opts.signal.aborted, false);
  p.advance(1);
  assert.equal(p.fetches[0].opts.signal.aborted, true);
  await p.settle();
  assert.equal(p.elements.estado.textContent, "Nova tentativa em 4 s");
  p.advance(4000);
  assert.equal(p.fetches.length, 2);
});

test("the button and the online event try at once; a try in flight is not doubled", async () => {
  const p = page();
  p.listeners.tentar.click();
  assert.equal(p.fetches.length, 1, "the button tries at once");
  p.listeners.tentar.click();
  p.listeners.window.online();
  p.advance(5000);  // the countdown stopped with the try
  assert.equal(p.fetches.length, 1, "nothing more while the try is in flight");
  p.fetches[0].reject(new TypeError("Failed to fetch"));
  await p.settle();
  p.listeners.window.online();
  assert.equal(p.fetches.length, 2, "the online event tries at once");
});
