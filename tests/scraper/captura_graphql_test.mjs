// The job-board windows' capture script under Node, with a stubbed window and fetch.
// Usage: node captura_graphql_test.mjs <path of captura_graphql.js>
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const API = "apis.board.example/graphql";
const source = readFileSync(process.argv[2], "utf8").replaceAll("__API__", API);

function janela(inicial) {
  const calls = [];
  const window = { __ZEVA_GQL_CAPTURE__: inicial };
  window.fetch = function (...args) { calls.push({ self: this, args }); return "resposta"; };
  vm.runInNewContext(source, { window, Date: { now: () => 1234 }, JSON, String });
  return { window, calls };
}

const busca = JSON.stringify({ operationName: "FindRCPMatches", query: "query Q { x }", variables: { page: 2 } });

test("a search sent to the employer API is kept, and the request goes on unchanged", () => {
  const { window, calls } = janela(undefined);
  assert.equal(window.__ZEVA_GQL_CAPTURE__, null);
  const opts = { method: "POST", body: busca };
  assert.equal(window.fetch("https://APIS.Board.example/GraphQL?op=1", opts), "resposta");
  assert.deepEqual(JSON.parse(JSON.stringify(window.__ZEVA_GQL_CAPTURE__)), { query: "query Q { x }", variables: { page: 2 }, ts: 1234 });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].self, window);
  assert.deepEqual(calls[0].args, ["https://APIS.Board.example/GraphQL?op=1", opts]);
});

test("a Request object's url counts too", () => {
  const { window } = janela(null);
  window.fetch({ url: "https://" + API }, { body: busca });
  assert.equal(window.__ZEVA_GQL_CAPTURE__.ts, 1234);
});

test("other operations, other hosts, bodies that are not JSON text keep nothing and never break the request", () => {
  const cases = [
    ["https://" + API, { body: JSON.stringify({ operationName: "Other" }) }],
    ["https://apis.other.example/graphql", { body: busca }],
    ["https://" + API, { body: "{not json" }],
    ["https://" + API, { body: new Uint8Array(3) }],
    ["https://" + API, undefined],
    [undefined, { body: busca }],
  ];
  for (const [url, opts] of cases) {
    const { window, calls } = janela(null);
    assert.equal(window.fetch(url, opts), "resposta");
    assert.equal(window.__ZEVA_GQL_CAPTURE__, null, JSON.stringify([url, opts]));
    assert.equal(calls.length, 1);
  }
});

test("a capture already there survives a new page's script", () => {
  const antes = { query: "q", variables: {}, ts: 1 };
  const { window } = janela(antes);
  assert.equal(window.__ZEVA_GQL_CAPTURE__, antes);
});
