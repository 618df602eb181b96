// Hidden web-view printing on the headless runtime, whose engine answers the DOM probe and the print
// from a script: the probe loop's limits and answers, the settings handed to the engine, the bare
// print view. The times are scaled down (a 1.5 s ceiling); the desktop test runs the real ones.
#include "print/print_webview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/running_app.hpp"
#include "core/text.hpp"
#include "print/document_job.hpp"
#include "print/print_document.hpp"
#include "print/print_fixture.hpp"

namespace zeva::print {
namespace {

using namespace std::chrono_literals;

TEST(PrintWebviewRules, TheProbeScriptAndItsAnswers) {
  EXPECT_EQ(kSondaDeDom.size(), 238u);
  struct {
    Result<Json> in;
    std::optional<int64_t> value;
    std::string error;
  } cases[] = {
      {Json(1523), 1523, ""},
      {Json(-2), -2, ""},
      {Json("42"), 42, ""},
      {Json("+7"), 7, ""},
      {Json(nullptr), std::nullopt, "sonda devolveu valor inesperado: null"},
      {Json(1.5), std::nullopt, "sonda devolveu valor inesperado: 1.5"},
      {Json("+-3"), std::nullopt, "sonda devolveu valor inesperado: \"+-3\""},
      {Json("9223372036854775808"), std::nullopt, "sonda devolveu valor inesperado: \"9223372036854775808\""},
      {Result<Json>(fail("ReferenceError: x")), std::nullopt, "ExecuteScript falhou: ReferenceError: x"},
  };
  for (const auto& c : cases) {
    auto r = receber_resultado_da_sonda(c.in);
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PrintWebviewRules, SettingsHandedToTheEngine) {
  auto opts = [](Json j) {
    j["html"] = "<p>x</p>";
    j["printerName"] = "pdf";
    return opcoes_do_html(*read_print_html_payload(j));
  };
  auto a = ajustes_de_impressao("pdf", opts({{"orientation", "LANDSCAPE"}, {"copies", 0}}));
  EXPECT_TRUE(a.landscape);
  EXPECT_EQ(a.copies, 1u);
  EXPECT_TRUE(a.backgrounds);
  EXPECT_FALSE(a.header_footer);
  EXPECT_FALSE(a.page_width_mm);
  EXPECT_EQ(a.printer, "pdf");

  auto b = ajustes_de_impressao("pdf", opts({{"orientation", " landscape"}, {"copies", 25}, {"shouldPrintBackgrounds", false},
                                             {"omitHeaderFooter", false}, {"pageWidthMm", 80}, {"marginMm", 12}}));
  EXPECT_FALSE(b.landscape);
  EXPECT_EQ(b.copies, 10u);
  EXPECT_FALSE(b.backgrounds);
  EXPECT_TRUE(b.header_footer);
  EXPECT_FALSE(b.page_width_mm);  // one side alone sets neither size nor margins
  EXPECT_EQ(b.margin_mm, 0);

  auto c = ajustes_de_impressao("", opts({{"pageWidthMm", 80}, {"pageHeightMm", 200}, {"marginMm", -5}}));
  EXPECT_EQ(c.page_width_mm, 80);
  EXPECT_EQ(c.page_height_mm, 200);
  EXPECT_EQ(c.margin_mm, 0);

  auto missing = read_print_html_payload(Json{{"printerName", "pdf"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `html`");
}

TEST(PrintWebviewRules, ThePagesPaperAsTheSchedulerNamesIt) {
  struct {
    double w, h;
    const char* media;
  } cases[] = {
      {210, 297, "iso_a4_210x297mm"},
      {148, 210, "iso_a5_148x210mm"},
      {80, 200, "custom_80x200mm_80x200mm"},
      {80.5, 200, "custom_80.5x200mm_80.5x200mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_for_mm(c.w, c.h), c.media) << c.w << " x " << c.h;
}

struct HiddenPrint : ::testing::Test {
  test::CupsServer& cups = testing_support::shared_cups();
  test::RunningApp app;
  PrintServices services;
  std::atomic<int> probes{0};

  void SetUp() override {
    ASSERT_TRUE(app.started());
    services.runtime = &app.app().runtime();
    services.spooler = std::make_shared<CupsSpooler>(cups.socket());
    services.temp = app.paths().temp;
    services.app = app.app();
    // A probe waits long enough for a loaded machine; the timeout case below answers later still.
    services.webview_timing = {5ms, 1500ms, 1000ms, 10ms, 5s};
    app.rt().set_printer([](const std::string&, const shell::PrintSettings& s) { return lay_out(s); });
  }
  // What the engine does with a page: lays it out into the PDF file it was given.
  static Result<void> lay_out(const shell::PrintSettings& s) {
    if (s.pdf_file.empty()) return fail("the engine was asked to print to a printer");
    test::write_file(s.pdf_file, kLaidOut);
    return {};
  }
  static constexpr std::string_view kLaidOut = "%PDF-1.7\n% the page, laid out\n%%EOF\n";
  // The page answers the probe with these values in turn, the last one from then on.
  void page_answers(std::vector<Result<Json>> answers, std::chrono::milliseconds first_delay = 0ms) {
    app.rt().set_script_evaluator([this, answers, first_delay](const std::string&, const std::string& script) {
      EXPECT_EQ(script, kSondaDeDom);
      size_t n = size_t(probes++);
      if (n == 0 && first_delay > 0ms) std::this_thread::sleep_for(first_delay);
      return answers[std::min(n, answers.size() - 1)];
    });
  }
  Result<std::string> print(const std::string& html = "<p>nota</p>", const std::string& printer = "pdf") {
    PrintHtmlPayload p;
    p.html = html;
    p.printer_name = printer;
    return imprimir_html_em_webview(services, p);
  }
  // The answer's measure, with the time left out: "dom=.. chars, medido=.., sondas=..{mode}".
  static std::string measure(const std::string& answer) {
    return std::regex_replace(answer, std::regex(", load=[0-9]+ms, teto=1500ms"), "");
  }
};

TEST_F(HiddenPrint, AMeasuredPageIsPrintedFromABareHiddenView) {
  page_answers({Json(-2), Json(1523)});
  std::optional<shell::HeadlessRuntime::WindowState> seen;
  std::string pdf_file;
  app.rt().set_printer([&](const std::string& label, const shell::PrintSettings& s) -> Result<void> {
    seen = app.rt().window_state(label);
    pdf_file = s.pdf_file;
    return lay_out(s);
  });
  const size_t before = cups.captured_jobs("pdf").size();
  auto r = print("<h1>Nota</h1>");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(measure(*r), "ok [dom=1523 chars, medido=sim, sondas=2]");
  // The engine's PDF, a private print file, went to the queue as the job and is gone.
  EXPECT_EQ(testing_support::next_capture(cups, "pdf", before), kLaidOut);
  EXPECT_EQ(std::filesystem::path(pdf_file).parent_path(), services.temp);
  EXPECT_FALSE(std::filesystem::exists(pdf_file));

  ASSERT_TRUE(seen);
  EXPECT_TRUE(std::regex_match(seen->config.label, std::regex("print_[0-9]+_[0-9]+")));
  EXPECT_EQ(seen->html, "<h1>Nota</h1>");
  EXPECT_TRUE(seen->init_scripts.empty());  // neither the page library nor any key
  EXPECT_FALSE(seen->visible);
  EXPECT_EQ(seen->position.x, -32000);
  EXPECT_EQ(seen->size.width, 816);
  EXPECT_EQ(seen->config.title, "ZEVA Print");
  EXPECT_EQ(app.app().window_labels(), std::vector<std::string>{"main"});  // closed again
}

TEST_F(HiddenPrint, TheProbeLoopsLimitsAndHowItEnded) {
  struct {
    std::vector<Result<Json>> answers;
    std::chrono::milliseconds first_delay;
    std::string measure;
  } cases[] = {
      {{Json(1000)}, 0ms, "ok [dom=1000 chars, medido=sim, sondas=1]"},
      {{Json(nullptr)}, 0ms,
       "ok [dom=-1 chars, medido=nao, sondas=1, modo=sonda_avariada, sonda_falhou=sonda devolveu valor inesperado: null]"},
      {{Result<Json>(fail("TypeError: boom"))}, 0ms,
       "ok [dom=-1 chars, medido=nao, sondas=1, modo=sonda_avariada, sonda_falhou=ExecuteScript falhou: TypeError: boom]"},
  };
  for (const auto& c : cases) {
    probes = 0;
    page_answers(c.answers, c.first_delay);
    auto r = print();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(measure(*r), c.measure);
  }

  // A probe that timed out once, then empty answers until the ceiling: the failure is held, so the
  // page is not taken for empty and is printed.
  probes = 0;
  page_answers({Json(0)}, 1200ms);
  auto late = print();
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(std::regex_match(measure(*late), std::regex("ok \\[dom=0 chars, medido=nao, sondas=[0-9]+, "
                                                          "modo=sonda_sem_tempo, sonda_falhou=timeout esperando a "
                                                          "sonda de DOM\\]")))
      << *late;
}

TEST_F(HiddenPrint, AnEmptyPageIsRefusedAndNothingIsPrinted) {
  page_answers({Json(-2), Json(0)});
  std::atomic<int> prints{0};
  app.rt().set_printer([&](const std::string&, const shell::PrintSettings&) -> Result<void> {
    ++prints;
    return {};
  });
  auto r = print("<body>   </body>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error(), std::regex("blank_dom: documento vazio após [0-9]+ms \\([0-9]+ sonda\\(s\\), "
                                                     "medida=0\\) — nada foi enviado à impressora")))
      << r.error();
  EXPECT_EQ(prints.load(), 0);
  EXPECT_EQ(app.app().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(HiddenPrint, PrinterAndEngineFailures) {
  page_answers({Json(12)});
  app.rt().set_printer([](const std::string&, const shell::PrintSettings&) -> Result<void> {
    return fail("Error printing: the job was refused");
  });
  auto engine = print();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "HRESULT do callback: Error printing: the job was refused");

  auto unknown = print("<p>x</p>", "nao-existe");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), testing_support::names_an_unknown_printer("impressora indisponível ou offline — "));
  EXPECT_EQ(app.app().window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(std::filesystem::is_empty(services.temp));
}

TEST_F(HiddenPrint, DocumentHtmlIsLaidOutByTheEngineAndEmptyPagesStillPrint) {
  page_answers({Json(0)});
  std::vector<shell::PrintSettings> asked;
  std::string html_seen;
  app.rt().set_printer([&](const std::string& label, const shell::PrintSettings& s) -> Result<void> {
    asked.push_back(s);
    html_seen = app.rt().window_state(label)->html;
    return lay_out(s);
  });
  const size_t before = cups.captured_jobs("pdf").size();
  PrintPayload p;
  p.html = "<body></body>";
  p.printer_name = "pdf";
  p.copies = 3;
  auto r = print_document(p, services);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(html_seen, "<body></body>");
  // The copies are the spooler's: the page is laid out once.
  EXPECT_EQ(testing_support::next_capture(cups, "pdf", before), kLaidOut);
  const std::string last = cups.captured_jobs("pdf").back();
  EXPECT_EQ(cups.copies_of("pdf", uint32_t(std::stoul(last.substr(4)))), "3");
}

TEST_F(HiddenPrint, APdfGoesToTheSpoolerAsItIs) {
  const std::string pdf = "%PDF-1.7\n% nota fiscal\n%%EOF\n";
  const size_t before = cups.captured_jobs("pdf").size();
  auto r = imprimir_pdf_em_webview(services, {" " + base64_encode(pdf) + "\n", "pdf", 2});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ok [dom=-1 chars, medido=nao, load=0ms, teto=6000ms, sondas=0]");
  EXPECT_EQ(testing_support::next_capture(cups, "pdf", before), pdf);

  auto bad = imprimir_pdf_em_webview(services, {"não é base64", "pdf", std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error(), "base64 do PDF inválido: ")) << bad.error();
  auto empty = imprimir_pdf_em_webview(services, {"", "pdf", std::nullopt});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "documento vazio — nada foi enviado à impressora");
  auto unknown = imprimir_pdf_em_webview(services, {base64_encode(pdf), "nao-existe", std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), testing_support::names_an_unknown_printer("impressora indisponível ou offline — "));
  EXPECT_TRUE(std::filesystem::is_empty(services.temp));
}

// HTML and PDF jobs are confirmed by the spooler and watched as raw jobs are: every queue state reads
// as it does for a raw job, and a queue that will not take the document answers an error.
TEST_F(HiddenPrint, HtmlAndPdfReadEveryQueueStateAsRawJobsDo) {
  page_answers({Json(12)});
  const std::string pdf = base64_encode(std::string("%PDF-1.7\n% estado\n%%EOF\n"));
  const std::string measured = " \\[dom=12 chars, medido=sim, sondas=1\\]";
  const std::string unmeasured = " \\[dom=-1 chars, medido=nao, load=0ms, teto=6000ms, sondas=0\\]";
  struct {
    const char* queue;
    bool ok;
    std::string pattern;  // the answer's first part (HTML adds its measure, PDF the empty one)
  } cases[] = {
      {"recusa", false, "HRESULT do callback: .*\\(server-error-not-accepting-jobs\\)"},
      {"so-etiqueta", false, "HRESULT do callback: .*\\(client-error-document-format-not-supported\\)"},
      {"retida", false, "enfileirou \\(job #[0-9]+\\) mas segue Paused mesmo após despausar \\[\\[zeva:st=stuck;dev=Paused\\]\\]"},
      {"desligada", false,
       "enfileirou \\(job #[0-9]+\\) mas a impressora está Offline — verifique papel/energia/conexão "
       "\\[\\[zeva:st=stuck;dev=Offline\\]\\]"},
      {"pausada", true, "enfileirada \\(job #[0-9]+\\) — aguardando a impressora \\[\\[zeva:st=queued\\]\\]"},
      {"liberavel", true, "ok"},
  };
  for (const auto& c : cases) {
    auto html = print("<p>estado</p>", c.queue);
    ASSERT_EQ(bool(html), c.ok) << c.queue << ": " << (html ? *html : html.error());
    EXPECT_TRUE(std::regex_match(html ? measure(*html) : html.error(),
                                 std::regex(c.pattern + (c.ok ? measured : std::string()))))
        << c.queue << ": " << (html ? *html : html.error());

    auto doc = imprimir_pdf_em_webview(services, {pdf, c.queue, std::nullopt});
    ASSERT_EQ(bool(doc), c.ok) << c.queue << ": " << (doc ? *doc : doc.error());
    EXPECT_TRUE(std::regex_match(doc ? *doc : doc.error(), std::regex(c.pattern + (c.ok ? unmeasured : std::string()))))
        << c.queue << ": " << (doc ? *doc : doc.error());
  }
  EXPECT_TRUE(std::filesystem::is_empty(services.temp));
}

}  // namespace
}  // namespace zeva::print
