// print_document end to end on the private scheduler: the payload's forms, raw and document
// prints, and the guarded HTTPS download from a loopback server.
#include "print/print_document.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/text.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "print/print_fixture.hpp"

namespace zeva::print {
namespace {

using testing_support::job_of;
using testing_support::next_capture;
using testing_support::names_an_unknown_printer;
using testing_support::shared_cups;

TEST(PrintPayloadReader, ObjectsArraysAndTheirLimits) {
  auto obj = read_print_payload(Json::parse(R"({"html":"<p>oi</p>","copies":null,"printerName":"pdf","x":1})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->html, "<p>oi</p>");
  EXPECT_FALSE(obj->copies);
  EXPECT_EQ(obj->printer_name, "pdf");

  auto arr = read_print_payload(Json::parse(R"([null,"https://x/a.pdf",null,null,3,"pdf","t"])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->url, "https://x/a.pdf");
  EXPECT_EQ(arr->copies, 3u);

  struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"([null,"https://x/a.pdf"])", "invalid length 2, expected struct PrintPayload with 7 elements"},
      {R"({"copies":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("html")", "invalid type: string \"html\", expected struct PrintPayload"},
  };
  for (const auto& b : bad) {
    auto r = read_print_payload(Json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(PrintDocumentRules, CopiesAndDownloadTypes) {
  struct {
    std::optional<uint32_t> in;
    uint32_t out;
  } copies[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {9, 9}, {10, 10}, {4'000'000'000u, 10}};
  for (const auto& c : copies) EXPECT_EQ(copias_efetivas(c.in), c.out);

  struct {
    const char* url;
    const char* ext;
  } types[] = {{"https://h/doc.PDF?v=2", "pdf"}, {"https://h/img.PNG", "png"}, {"https://h/img.png?x=1", "pdf"},
               {"https://h/sem-extensao", "pdf"}, {"https://h/a.pdf.png", "pdf"}};
  for (const auto& t : types) EXPECT_EQ(extensao_do_download(t.url), t.ext) << t.url;
}

test::HttpServer::Options tls() {
  test::HttpServer::Options o;
  o.tls = true;
  return o;
}

struct PrintDocument : ::testing::Test {
  test::CupsServer& cups = shared_cups();
  std::shared_ptr<net::testing_support::FakeResolver> resolver = std::make_shared<net::testing_support::FakeResolver>();
  std::shared_ptr<test::LoopbackGuard> guard = std::make_shared<test::LoopbackGuard>(resolver);
  test::HttpServer srv{tls()};
  Runtime rt{std::make_shared<testing_support::PatientClock>()};
  test::TempDir temp;
  PrintServices services;

  void SetUp() override {
    guard->allow_port(srv.port());
    services.runtime = &rt;
    services.spooler = std::make_shared<CupsSpooler>(cups.socket());
    services.guard = guard;
    services.ca_file = srv.ca_file();
    services.temp = temp.path();
  }
  void TearDown() override {
    // Every print file is gone once its job is with the spooler, or once the print failed.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }

  Result<std::string> print(const std::string& json) {
    auto p = read_print_payload(Json::parse(json));
    if (!p) return fail("payload: " + p.error());
    return print_document(*p, services);
  }
  size_t jobs(const std::string& queue) { return cups.captured_jobs(queue).size(); }
};

TEST_F(PrintDocument, RawContentReachesTheDeviceUntouched) {
  const std::string label = std::string("^XA^FDa\0b\xff^XZ", 13);
  struct {
    std::string type;
    std::string content;
    std::string device;
  } cases[] = {
      {"application/vnd.zebra-raw-b64", "  " + base64_encode(label) + "\n", label},
      {"ZPL", "  ^XA^XZ \n", "  ^XA^XZ \n"},
      {"application/octet-stream", "\x01\x02", "\x01\x02"},
      {"text/html", "<b>pdf</b>", "<b>pdf</b>"},
  };
  for (const auto& c : cases) {
    Json j = {{"content", c.content}, {"contentType", c.type}, {"printerName", "etiquetas"}, {"copies", 5}};
    auto r = print(j.dump());
    ASSERT_TRUE(r) << c.type << ": " << r.error();
    EXPECT_NE(r->find("[[zeva:st=printed]]"), std::string::npos) << *r;
    EXPECT_EQ(cups.captured("etiquetas", job_of(*r)), c.device) << c.type;
    // A raw job is sent once, whatever `copies` says.
    EXPECT_EQ(cups.copies_of("etiquetas", job_of(*r)), "1");
  }
}

TEST_F(PrintDocument, APdfIsPrintedAsADocumentWithItsCopies) {
  const std::string pdf = "%PDF-1.4\n% documento\n%%EOF\n";
  const size_t before = jobs("pdf");
  auto r = print(Json{{"content", base64_encode(pdf) + "\n"}, {"contentType", "Application/PDF"},
                      {"printerName", "pdf"}, {"copies", 3}}
                     .dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(next_capture(cups, "pdf", before), pdf);
  const std::string last = cups.captured_jobs("pdf").back();
  EXPECT_EQ(cups.copies_of("pdf", uint32_t(std::stoul(last.substr(4)))), "3");
}

TEST_F(PrintDocument, RefusalsBeforeAnythingIsPrinted) {
  const std::string b64 = base64_encode(std::string("%PDF-1.4 x"));
  struct {
    Json payload;
    ::testing::Matcher<const std::string&> error;
  } cases[] = {
      {Json::object(), "Payload vazio (html/url/content)"},
      {{{"content", "eA=="}}, "Payload vazio (html/url/content)"},
      {{{"content", "eA=="}, {"contentType", "image/png"}}, "contentType image/png nao suportado"},
      {{{"content", "eA=="}, {"contentType", "IMAGE/PNG"}}, "contentType IMAGE/PNG nao suportado"},
      {{{"content", b64.substr(0, 4) + "\n" + b64.substr(4)}, {"contentType", "pdf"}},
       "base64 invalido: Invalid input length"},
      {{{"content", "x"}, {"contentType", "raw-b64"}}, "base64 invalido: Invalid input length"},
      {{{"content", b64}, {"contentType", "pdf"}, {"printerName", "nao-existe"}},
       names_an_unknown_printer(
           "ShellExecute (print) falhou: código 1030 — o tipo de arquivo tem app de impressão associado? — ")},
      {{{"url", "http://127.0.0.1/a.pdf"}}, "print_document.url so aceita https"},
      {{{"url", "a.pdf"}, {"html", "<p>"}}, "URL invalida: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = print(c.payload.dump());
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_THAT(r.error(), c.error);
  }
  EXPECT_EQ(srv.connection_count(), 0u);
}

// A document's job is confirmed and watched as a raw job is: a queue that refuses it answers an
// error with the scheduler's reason, a job stuck at the printer the raw job's stuck text, a job
// that waits the queued text.
TEST_F(PrintDocument, EveryQueueStateReadsAsForRawJobs) {
  // The watch at its real pace: a job that keeps waiting is answered after about four seconds.
  Runtime real_rt;
  services.runtime = &real_rt;
  const std::string pdf = base64_encode(std::string("%PDF-1.4\n% estado\n%%EOF\n"));
  struct {
    const char* queue;
    bool ok;
    std::string pattern;
  } cases[] = {
      {"recusa", false,
       "ShellExecute \\(print\\) falhou: código 1286 — o tipo de arquivo tem app de impressão associado\\? — .*"
       "\\(server-error-not-accepting-jobs\\)"},
      {"so-etiqueta", false,
       "ShellExecute \\(print\\) falhou: código 1034 — o tipo de arquivo tem app de impressão associado\\? — .*"
       "\\(client-error-document-format-not-supported\\)"},
      {"retida", false, "enfileirou \\(job #[0-9]+\\) mas segue Paused mesmo após despausar \\[\\[zeva:st=stuck;dev=Paused\\]\\]"},
      {"desligada", false,
       "enfileirou \\(job #[0-9]+\\) mas a impressora está Offline — verifique papel/energia/conexão "
       "\\[\\[zeva:st=stuck;dev=Offline\\]\\]"},
      {"pausada", true, "enfileirada \\(job #[0-9]+\\) — aguardando a impressora \\[\\[zeva:st=queued\\]\\]"},
      {"pdf", true, ""},
  };
  for (const auto& c : cases) {
    auto r = print(Json{{"content", pdf}, {"contentType", "application/pdf"}, {"printerName", c.queue}}.dump());
    ASSERT_EQ(bool(r), c.ok) << c.queue << ": " << (r ? *r : r.error());
    const std::string& text = r ? *r : r.error();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << c.queue << ": " << text;
  }
}

// A job that arrives held is released once and prints, as a raw job on the same queue does.
TEST_F(PrintDocument, AHeldQueuesDocumentIsReleasedAndPrinted) {
  const std::string pdf = "%PDF-1.4\n% retido e solto\n%%EOF\n";
  const size_t before = jobs("liberavel");
  auto r = print(Json{{"content", base64_encode(pdf)}, {"contentType", "pdf"}, {"printerName", "liberavel"}}.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(next_capture(cups, "liberavel", before), pdf);
}

// An empty document never reaches the scheduler, whatever brought it: no job is made (the next job's
// number follows the one before it) and the page is told why.
TEST_F(PrintDocument, AnEmptyDocumentIsRefusedBeforeTheScheduler) {
  srv.route("/vazio.pdf", [](const test::SeenRequest&) { return test::Reply::ok("", "application/pdf"); });
  auto raw = [&] {
    auto r = print(Json{{"content", "^XA^XZ"}, {"contentType", "zpl"}, {"printerName", "etiquetas"}}.dump());
    EXPECT_TRUE(r) << r.error();
    return r ? job_of(*r) : 0;
  };
  const uint32_t first = raw();
  const Json empty[] = {
      {{"content", ""}, {"contentType", "application/pdf"}, {"printerName", "pdf"}},
      {{"content", "\n"}, {"contentType", "pdf"}},
      {{"url", srv.url("/vazio.pdf")}, {"printerName", "pdf"}},
      {{"html", ""}, {"printerName", "pdf"}},
  };
  for (const auto& payload : empty) {
    auto r = print(payload.dump());
    ASSERT_FALSE(r) << payload.dump() << ": " << *r;
    EXPECT_EQ(r.error(), "documento vazio — nada foi enviado à impressora") << payload.dump();
  }
  EXPECT_EQ(raw(), first + 1);
}

std::string regex_quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Each print leaves its trace in the log: the job the scheduler took (printer, number, kind), then the
// answer the page got; a print refused before any job exists, or whose job the scheduler made and then
// cancelled, leaves the second line only (naming that job). Addresses
// lose their query, and a name from the page stays on one line.
TEST_F(PrintDocument, EachPrintLogsItsJobAndTheAnswerThePageGot) {
  ScopedLogCapture logs;
  const std::string pdf = base64_encode(std::string("%PDF-1.4\n% rastro\n%%EOF\n"));
  resolver->answer("intranet.teste", {"10.0.0.5"});
  srv.route("/r", [](const test::SeenRequest&) { return test::Reply::redirect(302, "https://intranet.teste/a.pdf"); });
  const std::string taken = "INFO \\[print\\] job ([0-9]+) taken by the scheduler: ";
  struct {
    Json payload;
    std::string lines;  // a pattern; {answer} is the page's text, quoted
  } cases[] = {
      {{{"content", pdf}, {"contentType", "pdf"}, {"printerName", "pdf"}},
       taken + "printer 'pdf', pdf\nINFO \\[print\\] job \\1 on 'pdf' \\(pdf\\) answered: \"\""},
      {{{"content", "^XA^XZ"}, {"contentType", "zpl"}, {"printerName", "etiquetas"}},
       taken + "printer 'etiquetas', raw\nINFO \\[print\\] job \\1 on 'etiquetas' \\(raw\\) answered: \"{answer}\""},
      // The default printer, resolved.
      {{{"content", pdf}, {"contentType", "pdf"}},
       taken + "printer 'etiquetas', pdf\nINFO \\[print\\] job \\1 on 'etiquetas' \\(pdf\\) answered: \"\""},
      {{{"content", pdf}, {"contentType", "pdf"}, {"printerName", "retida"}},
       taken + "printer 'retida', pdf\nWARN \\[print\\] job \\1 on 'retida' \\(pdf\\) failed: {answer}"},
      {{{"content", pdf}, {"contentType", "pdf"}, {"printerName", "recusa"}},
       "WARN \\[print\\] pdf print on 'recusa' refused: {answer}"},
      // The scheduler made the job, then refused the document's format and cancelled it.
      {{{"content", pdf}, {"contentType", "pdf"}, {"printerName", "so-etiqueta"}},
       "WARN \\[print\\] job [0-9]+ on 'so-etiqueta' \\(pdf\\) failed: {answer}"},
      {{{"content", ""}, {"contentType", "text/plain"}, {"printerName", "etiquetas"}},
       "WARN \\[print\\] raw print on 'etiquetas' refused: {answer}"},
      {{{"content", pdf}, {"contentType", "pdf"}, {"printerName", "nova\nlinha"}},
       "WARN \\[print\\] pdf print on 'nova\\\\nlinha' refused: {answer}"},
      {Json::object(), "WARN \\[print\\] print on the default printer refused: Payload vazio \\(html/url/content\\)"},
      {{{"url", srv.url("/r?token=segredo")}, {"printerName", "pdf"}},
       "WARN \\[print\\] pdf print on 'pdf' refused: download falhou: error following redirect for url \\(" +
           regex_quoted(srv.url("/r")) + "\\?…\\): redirect bloqueado: .*"},
  };
  for (const auto& c : cases) {
    logs->clear();
    auto r = print(c.payload.dump());
    const std::string answer = r ? *r : r.error();
    std::string got;
    for (const auto& line : testing_support::print_trace(*logs)) got += (got.empty() ? "" : "\n") + line;
    std::string pattern = c.lines;
    if (size_t at = pattern.find("{answer}"); at != std::string::npos) pattern.replace(at, 8, regex_quoted(answer));
    EXPECT_TRUE(std::regex_match(got, std::regex(pattern))) << c.payload.dump() << "\n" << got;
    EXPECT_EQ(got.find("segredo"), std::string::npos) << got;
  }
}

TEST_F(PrintDocument, AnUnreachableSchedulerIsNamed) {
  test::TempDir gone;
  const std::string socket = (gone / "cups.sock").string();
  services.spooler = std::make_shared<CupsSpooler>(socket);
  auto r = print(Json{{"content", base64_encode(std::string("%PDF-1.4"))}, {"contentType", "pdf"}, {"printerName", "pdf"}}
                     .dump());
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), "ShellExecute (print) falhou: código 1282 — o tipo de arquivo tem app de impressão associado? — "
                       "cannot reach the print scheduler at " + socket +
                           ": connect: No such file or directory (os error 2)");
}

TEST_F(PrintDocument, DownloadsOverHttpsToAFileAndPrintsIt) {
  const std::string png = "\x89PNG\r\n\x1a\n imagem";
  srv.route("/nota.png", [&](const test::SeenRequest&) { return test::Reply::ok(png, "image/png"); });
  const size_t before = jobs("pdf");
  auto r = print(Json{{"url", "HTTPS://127.0.0.1:" + std::to_string(srv.port()) + "/nota.png"},
                      {"html", "<p>ignored</p>"},
                      {"printerName", "pdf"}}
                     .dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(next_capture(cups, "pdf", before), png);
  EXPECT_EQ(srv.requests().at(0).target, "/nota.png");

  // An error page prints like any document.
  srv.route("/sumiu.pdf", [](const test::SeenRequest&) { return test::Reply::status_only(404, "nao achei"); });
  auto missing = print(Json{{"url", srv.url("/sumiu.pdf")}, {"printerName", "pdf"}}.dump());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(next_capture(cups, "pdf", before + 1), "nao achei");
}

TEST_F(PrintDocument, FollowsRedirectsAndCapsTheDownload) {
  const std::string pdf = "%PDF-1.4 " + std::string(1000, 'x');
  srv.route("/r", [](const test::SeenRequest&) {
    auto r = test::Reply::redirect(302, "/final.pdf");
    r.body = "moved, not the document";
    return r;
  });
  srv.route("/final.pdf", [&](const test::SeenRequest&) { return test::Reply::ok(pdf, "application/pdf"); });
  const size_t before = jobs("pdf");
  auto r = print(Json{{"url", srv.url("/r")}, {"printerName", "pdf"}}.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(next_capture(cups, "pdf", before), pdf);

  services.download_cap = 999;
  auto big = print(Json{{"url", srv.url("/final.pdf")}, {"printerName", "pdf"}}.dump());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "body falhou: response too large: 1000 bytes");
  services.download_cap = 1009;
  EXPECT_TRUE(print(Json{{"url", srv.url("/final.pdf")}, {"printerName", "pdf"}}.dump()));
}

TEST_F(PrintDocument, TheGuardStopsTheFirstAddressAndEveryRedirect) {
  resolver->answer("intranet.teste", {"10.0.0.5"});
  srv.route("/r", [](const test::SeenRequest&) { return test::Reply::redirect(302, "https://intranet.teste/a.pdf"); });
  auto local = print(Json{{"url", "https://localhost:" + std::to_string(srv.port()) + "/a.pdf"}}.dump());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "destino local (localhost) nao permitido");
  EXPECT_EQ(srv.connection_count(), 0u);

  auto redirected = print(Json{{"url", srv.url("/r")}, {"printerName", "pdf"}}.dump());
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "download falhou: error following redirect for url (" + srv.url("/r") +
                                    "): redirect bloqueado: host 'intranet.teste' resolve para endereco interno "
                                    "(10.0.0.5) — nao permitido");
}

}  // namespace
}  // namespace zeva::print
