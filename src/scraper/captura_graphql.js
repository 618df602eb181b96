// Runs in the top frame of every page of a job-board window, before the page's own scripts: keeps the
// last candidate search that the page sends to the employer API (__API__ is that API's GraphQL
// endpoint, lower case) in window.__ZEVA_GQL_CAPTURE__, where the program's scripts read it. The page's
// own request goes on unchanged.
(function () {
  if (!window.__ZEVA_GQL_CAPTURE__) window.__ZEVA_GQL_CAPTURE__ = null;
  var original = window.fetch;
  window.fetch = function (url, opts) {
    try {
      var endereco = typeof url === "string" ? url : url && url.url;
      if (endereco && String(endereco).toLowerCase().indexOf("__API__") !== -1 && opts && typeof opts.body === "string") {
        var corpo = JSON.parse(opts.body);
        if (corpo && corpo.operationName === "FindRCPMatches") {
          window.__ZEVA_GQL_CAPTURE__ = { query: corpo.query, variables: corpo.variables, ts: Date.now() };
        }
      }
    } catch (e) {}
    return original.apply(this, arguments);
  };
})();
