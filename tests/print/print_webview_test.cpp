// Hidden web-view printing on the headless runtime, whose engine answers the DOM probe and the print
// from a script: the probe loop's limits and answers, the settings handed to the engine, the bare
// print view. The times are scaled down (a 300 ms ceiling); the desktop test runs the real ones.
#include "print/print_webview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/running_app.hpp"
#include "core/text.hpp"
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

struct HiddenPrint : ::testing::Test {
  test::CupsServer& cups = testing_support::shared_cups();
  test::RunningApp app;
  PrintServices services;
  WebviewPrintTiming timing{5ms, 300ms, 60ms, 10ms, 2s};
  std::atomic<int> probes{0};

  void SetUp() override {
    ASSERT_TRUE(app.started());
    services.runtime = &app.app().runtime();
    services.spooler = std::make_shared<CupsSpooler>(cups.socket());
    services.temp = app.paths().temp;
    app.rt().set_printer([](const std::string&, const shell::PrintSettings&) -> Result<void> { return {}; });
  }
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
    return imprimir_html_em_webview(app.app(), services, p, timing);
  }
  // The answer's measure, with the time left out: "dom=.. chars, medido=.., sondas=..{mode}".
  static std::string measure(const std::string& answer) {
    return std::regex_replace(answer, std::regex(", load=[0-9]+ms, teto=300ms"), "");
  }
};

TEST_F(HiddenPrint, AMeasuredPageIsPrintedFromABareHiddenView) {
  page_answers({Json(-2), Json(1523)});
  std::optional<shell::HeadlessRuntime::WindowState> seen;
  app.rt().set_printer([&](const std::string& label, const shell::PrintSettings& s) -> Result<void> {
    seen = app.rt().window_state(label);
    EXPECT_EQ(s.printer, "pdf");
    EXPECT_EQ(s.copies, 1u);
    return {};
  });
  auto r = print("<h1>Nota</h1>");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(measure(*r), "ok [dom=1523 chars, medido=sim, sondas=2]");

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
  page_answers({Json(0)}, 120ms);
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
  EXPECT_EQ(unknown.error(), "impressora indisponível ou offline");
  EXPECT_EQ(app.app().window_labels(), std::vector<std::string>{"main"});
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
  auto unknown = imprimir_pdf_em_webview(services, {base64_encode(pdf), "nao-existe", std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "impressora indisponível ou offline");
  EXPECT_TRUE(std::filesystem::is_empty(services.temp));
}

}  // namespace
}  // namespace zeva::print
