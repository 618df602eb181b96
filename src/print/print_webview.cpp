/*
 * Turns a page's payload into a queued print job and a one-line answer. HTML is loaded in a hidden
 * window, probed until it shows content, laid out to a temporary PDF and passed to
 * print_and_watch; a PDF payload is decoded to a temporary file and takes that last step directly.
 * The waiting thread and the window's callbacks share one Mailbox per request. The window has to
 * stay open until the layout outcome is in, and the temporary file has to outlive the watch. The
 * two command bodies create their PrintTrace before any work, so early refusals are logged too.
 */
#include "print/print_webview.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/text.hpp"
#include "print/document_job.hpp"
#include "print/print_document.hpp"
#include "print/print_files.hpp"
#include "print/print_trace.hpp"

namespace zeva::print {
namespace {

using namespace std::chrono_literals;

// One outcome handed from the UI thread to the waiting thread. The first one put is kept; one that
// arrives after the waiter gave up is dropped with the box.
template <class T>
class Mailbox {
 public:
  void put(T v) {
    std::lock_guard lk(mu_);
    if (!v_) v_ = std::move(v);
    cv_.notify_all();
  }
  // Gives nothing when `d` passes first. The predicate covers a put that came before the wait
  // began, as well as spurious wake-ups. The value is moved out, so a box serves a single wait and
  // every request makes a new one.
  std::optional<T> wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return v_.has_value(); });
    return std::move(v_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

// The counter tells apart two labels made in the same millisecond: at 1000 ms, the first two calls
// of the process give print_1000_0 and print_1000_1. A clock set before 1970 counts as 0, which
// keeps a minus sign out of the label.
std::string print_label(const Clock& clock) {
  static std::atomic<uint64_t> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_system().time_since_epoch()).count();
  return fmt::format("print_{}_{}", std::max<int64_t>(0, ms), counter.fetch_add(1));
}

// Kept out of the user's way by several settings at once: invisible, far off the screen, absent
// from the taskbar and without focus. It opens on about:blank because the document is loaded
// afterwards with load_html.
config::WindowConfig print_window(const std::string& label) {
  config::WindowConfig cfg;
  cfg.label = label;
  cfg.url = "about:blank";
  cfg.title = "ZEVA Print";
  cfg.width = 816;
  cfg.height = 1056;
  cfg.x = -32000;
  cfg.y = -32000;
  cfg.visible = false;
  cfg.resizable = false;
  cfg.skip_taskbar = true;
  cfg.focus = false;
  return cfg;
}

// Any letter case is accepted, but the length must be exactly 9: "LandScape" is landscape, while
// "landscape " with a trailing space, or no value at all, stays portrait.
bool paisagem(const std::optional<std::string>& orientation) {
  return orientation && orientation->size() == 9 && ascii_iequals(*orientation, "landscape");
}

// What the probe loop found.
struct Medicao {
  uint32_t sondas = 0;
  int64_t ultimo = -1;
  std::optional<std::string> falha;  // the last probe failure, cleared by a positive answer
  bool avariada = false;             // ended on a failure that was not a timeout
  bool medida = false;               // ended on a positive answer
  int64_t load_ms = 0;
};

// Polls the page until a probe counts more than 0, a probe fails for a reason other than time, or
// the ceiling passes. Answers of 0, -1 (no body yet) and -2 (still loading) just lead to another
// round.
Medicao sondar(const shell::Window& w, Clock& clock, const WebviewPrintTiming& t) {
  Medicao m;
  const SteadyTime t0 = clock.now_steady();
  clock.sleep_for(t.settle);
  // The settling sleep counts towards the ceiling, as t0 was taken before it. The limit is tested
  // only between probes, so the last round can overrun it by up to one probe_wait and one pause.
  while (clock.now_steady() - t0 < t.ceiling) {
    ++m.sondas;
    // A new box for each probe, owned jointly with the callback: an answer arriving after its
    // probe timed out lands in the old box and can't be taken for the next probe's, nor touch
    // freed memory.
    auto box = std::make_shared<Mailbox<Result<int64_t>>>();
    w.eval_with_result_async(std::string(kSondaDeDom),
                             [box](Result<Json> r) { box->put(receber_resultado_da_sonda(r)); });
    auto outcome = box->wait_for(t.probe_wait);
    Result<int64_t> r = outcome ? std::move(*outcome) : Result<int64_t>(fail("timeout esperando a sonda de DOM"));
    if (r) {
      m.ultimo = *r;
      if (*r > 0) {
        m.falha.reset();
        m.medida = true;
        break;
      }
    } else {
      m.falha = r.error();
      // The prefix decides whether to go on: the timeout text made above starts with "timeout" and
      // is retried, while a script failure or an unreadable value ends the loop at once. Rewording
      // that text would turn slow probes into broken ones.
      if (!starts_with(r.error(), "timeout")) {
        m.avariada = true;
        break;
      }
    }
    clock.sleep_for(t.pause);
  }
  m.load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - t0).count();
  return m;
}

// Appends the measure to the result. One probe counting 12 characters and an image, after 300 ms
// under a 5000 ms ceiling, gives "ok [dom=1012 chars, medido=sim, load=300ms, teto=5000ms,
// sondas=1]". A remaining failure adds the mode and its text before the bracket.
std::string resposta(std::string_view resultado, const Medicao& m, const WebviewPrintTiming& t) {
  std::string modo;
  std::string falha;
  if (m.falha) {
    modo = m.avariada ? ", modo=sonda_avariada" : ", modo=sonda_sem_tempo";
    falha = ", sonda_falhou=" + *m.falha;
  }
  return fmt::format("{} [dom={} chars, medido={}, load={}ms, teto={}ms, sondas={}{}{}]", resultado, m.ultimo,
                     m.sondas > 0 && !m.falha ? "sim" : "nao", m.load_ms, t.ceiling.count(), m.sondas, modo, falha);
}

}  // namespace

// The first field that fails to read ends the function with its error. printerName is not read as
// optional: the default printer is asked for with an empty string.
Result<PrintHtmlPayload> read_print_html_payload(const Json& v) {
  RecordReader r(v, "PrintHtmlPayload",
                 {"html", "printerName", "copies", "orientation", "shouldPrintBackgrounds", "pageWidthMm", "pageHeightMm",
                  "marginMm", "omitHeaderFooter"});
  TRY_VOID(r.check());
  PrintHtmlPayload p;
  p.html = TRY(r.text("html"));
  p.printer_name = TRY(r.text("printerName"));
  p.copies = TRY(r.opt_u32("copies"));
  p.orientation = TRY(r.opt_text("orientation"));
  p.should_print_backgrounds = TRY(r.opt_bool("shouldPrintBackgrounds"));
  p.page_width_mm = TRY(r.opt_f64("pageWidthMm"));
  p.page_height_mm = TRY(r.opt_f64("pageHeightMm"));
  p.margin_mm = TRY(r.opt_f64("marginMm"));
  p.omit_header_footer = TRY(r.opt_bool("omitHeaderFooter"));
  return p;
}

Result<PrintPdfPayload> read_print_pdf_payload(const Json& v) {
  RecordReader r(v, "PrintPdfPayload", {"content", "printerName", "copies"});
  TRY_VOID(r.check());
  PrintPdfPayload p;
  p.content = TRY(r.text("content"));
  p.printer_name = TRY(r.text("printerName"));
  p.copies = TRY(r.opt_u32("copies"));
  return p;
}

// Fills in what the page left out: backgrounds are printed and the header and footer omitted.
// Sizes and margin pass through unchecked, since ajustes_de_impressao filters them. An empty page
// is refused whatever the payload says.
WebviewPrintOptions opcoes_do_html(const PrintHtmlPayload& p) {
  WebviewPrintOptions o;
  o.copies = copias_efetivas(p.copies);
  o.landscape = paisagem(p.orientation);
  o.backgrounds = p.should_print_backgrounds.value_or(true);
  o.page_width_mm = p.page_width_mm;
  o.page_height_mm = p.page_height_mm;
  o.margin_mm = p.margin_mm;
  o.omit_header_footer = p.omit_header_footer.value_or(true);
  o.refuse_empty = true;
  return o;
}

shell::PrintSettings ajustes_de_impressao(const std::string& printer, const WebviewPrintOptions& o) {
  shell::PrintSettings s;
  s.printer = printer;
  s.copies = o.copies;
  s.landscape = o.landscape;
  s.backgrounds = o.backgrounds;
  // Width and height count only as a pair, and the margin only with them: 80 x 200 with margin -3
  // gives that size and margin 0, while 80 x 0 sets none of the three. NaN fails the comparison,
  // so it is ignored like a missing side.
  if (o.page_width_mm && o.page_height_mm && *o.page_width_mm > 0 && *o.page_height_mm > 0) {
    s.page_width_mm = o.page_width_mm;
    s.page_height_mm = o.page_height_mm;
    s.margin_mm = std::max(0.0, o.margin_mm.value_or(0.0));
  }
  s.header_footer = !o.omit_header_footer;
  return s;
}

// Accepts a whole decimal number, bare or inside one pair of quotes: 1012 and "1012" both give
// 1012. null, 12.5, an empty string and a value beyond 64 bits are failures that quote the JSON
// received.
Result<int64_t> receber_resultado_da_sonda(const Result<Json>& outcome) {
  if (!outcome) return fail("ExecuteScript falhou: " + outcome.error());
  const std::string json = outcome->dump();
  std::string_view t = trim_ws(json);
  if (!t.empty() && t.front() == '"') t.remove_prefix(1);
  if (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string_view digits = t;
  // from_chars takes a minus sign but no plus, so a leading plus is removed first. The last
  // condition of `whole` then rejects "+-5", which would otherwise pass as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     !(t.front() == '+' && digits.front() == '-');
  if (!whole) return fail("sonda devolveu valor inesperado: " + json);
  return v;
}

namespace {

// The page's text for a document the spooler did not take, or a job that did not print.
std::string texto_da_falha(const DocumentFailure& f) {
  // Without a refusal the text is already complete and goes out unchanged, so a status tag in it
  // keeps its place at the end.
  if (!f.refused) return f.text;
  if (f.refused->unavailable()) return "impressora indisponível ou offline — " + f.refused->text;
  return "HRESULT do callback: " + f.refused->text;
}

// The answer: "ok" once printed, else the job's text (still waiting), with the measure after it.
std::string resposta_do_trabalho(const JobOutcome& job, const Medicao& m, const WebviewPrintTiming& t) {
  return resposta(job.printed ? "ok" : job.text, m, t);
}

// Keeps the job's outcome and the probe's measure together, so that one caller can append the
// measure and the other drop it.
struct Impressa {
  JobOutcome job;
  Medicao medida;
};

// The hidden view lays the page out into a PDF of the program's own, which goes to the spooler as a
// document: the engine's own printing would hand the job to the scheduler out of sight, so neither a
// refusal nor the job's fate could be told.
Result<Impressa> imprimir_na_webview(const PrintServices& s, const std::string& html, const std::string& printer,
                                     const WebviewPrintOptions& o, PrintTrace& trace) {
  const shell::AppHandle& app = s.app;
  const WebviewPrintTiming& t = s.webview_timing;
  // Tested before app.clock() below, which needs a living application.
  if (!app) return fail("falha ao criar webview de print: the application has ended");
  Clock& clock = app.clock();
  const std::string label = print_label(clock);
  auto created = app.create_bare_window(print_window(label));
  if (!created) return fail("falha ao criar webview de print: " + created.error());
  const shell::Window w = *created;
  if (auto loaded = w.load_html(html); !loaded) {
    (void)w.close();
    return fail("falha ao criar webview de print: " + loaded.error());
  }
  (void)w.set_size({816, 1056});
  (void)w.set_position({-32000, -32000});

  const Medicao m = sondar(w, clock, t);
  // Empty means that no probe failed and none counted above 0. A timeout leaves `falha` set even
  // when later probes answer 0, so such a page is printed rather than refused: emptiness has to be
  // observed, not assumed from silence.
  const bool vazia = !m.medida && !m.avariada && !m.falha;
  if (vazia && o.refuse_empty) {
    (void)w.close();
    return fail(fmt::format(
        "blank_dom: documento vazio após {}ms ({} sonda(s), medida={}) — nada foi enviado à impressora", m.load_ms,
        m.sondas, m.ultimo));
  }

  // A printer the spooler does not know is unavailable: nothing is laid out for it.
  if (!printer.empty()) {
    // Two layers can fail: the outer result is the pool's, the inner one the spooler's. An empty
    // name skips the check, as the default printer is resolved only when the job is queued.
    auto known = s.runtime->run_blocking([&] { return s.spooler->check_printer(printer); });
    if (!known || !*known) {
      (void)w.close();
      return fail("impressora indisponível ou offline — " + (known ? known->error() : known.error()));
    }
  }

  // Declared at function level so that it lives through print_and_watch below, which hands this
  // path to the spooler.
  PrintFile pdf(caminho_temporario_de_impressao(s.temp, clock, "pdf"));
  shell::PrintSettings ajustes = ajustes_de_impressao(printer, o);
  ajustes.pdf_file = pdf.path().string();
  auto box = std::make_shared<Mailbox<Result<void>>>();
  w.print_async(ajustes, [box](Result<void> r) { box->put(std::move(r)); });
  // The window is closed only after this wait, whether the layout finished, failed or ran out of
  // time. The callback shares the box, so an outcome that comes later still has somewhere to go.
  auto outcome = box->wait_for(t.print_wait);
  (void)w.close();
  if (!outcome) return fail("timeout esperando callback de print");
  if (!*outcome) return fail("HRESULT do callback: " + outcome->error());

  DocumentJob job;
  job.file = pdf.path();
  // Left unset for an empty name: that is how DocumentJob asks for the user's default printer.
  if (!printer.empty()) job.printer = printer;
  job.title = pdf.path().filename().string();
  job.copies = o.copies;
  // The paper the page asked for; without one, the printer's own (the page fits it).
  if (ajustes.page_width_mm && ajustes.page_height_mm)
    job.media = media_for_mm(*ajustes.page_width_mm, *ajustes.page_height_mm);
  auto printed = print_and_watch(s, job, trace);
  if (!printed) return fail(texto_da_falha(printed.error()));
  return Impressa{std::move(printed).value(), m};
}

// The page names the default printer with an empty name.
std::optional<std::string> printer_named(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return name;
}

// `print_pdf_to_printer`'s print.
Result<std::string> imprimir_pdf(const PrintServices& s, const PrintPdfPayload& p, PrintTrace& trace) {
  // Surrounding white space is trimmed first, so a trailing line break in the payload doesn't
  // reach the decoder.
  auto bytes = base64_decode(trim_ws(p.content));
  if (!bytes) return fail("base64 do PDF inválido: " + bytes.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      s.runtime->clock().now_system().time_since_epoch())
                      .count();
  // `file` stays in scope until the watch has answered, because the job refers to it by path. The
  // nanosecond count keeps the names of successive prints apart.
  auto file = write_new(s.temp / fmt::format("zeva_danfe_{}.pdf", std::max<int64_t>(0, ns)), *bytes);
  if (!file) return fail("write PDF temp: " + file.error());

  DocumentJob job;
  job.file = file->path();
  if (!p.printer_name.empty()) job.printer = p.printer_name;
  job.title = file->path().filename().string();
  job.copies = copias_efetivas(p.copies);
  // The payload carries no paper size, so A4 is requested for every PDF.
  job.media = "iso_a4_210x297mm";
  auto printed = print_and_watch(s, job, trace);
  if (!printed) return fail(texto_da_falha(printed.error()));
  // No probe ran: the document went to the spooler as it is.
  return resposta_do_trabalho(*printed, Medicao{}, WebviewPrintTiming{});
}

}  // namespace

// A failure comes back without the probe's measure in brackets; the suffix is added only to a job
// that printed or still waits.
Result<std::string> imprimir_em_webview_oculta(const PrintServices& s, const std::string& html,
                                               const std::string& printer, const WebviewPrintOptions& o,
                                               PrintTrace& trace) {
  Impressa r = TRY(imprimir_na_webview(s, html, printer, o, trace));
  return resposta_do_trabalho(r.job, r.medida, s.webview_timing);
}

Result<JobOutcome> imprimir_html_como_documento(const PrintServices& s, const std::string& html,
                                                const std::string& printer, const WebviewPrintOptions& o,
                                                PrintTrace& trace) {
  return TRY(imprimir_na_webview(s, html, printer, o, trace)).job;
}

// The trace exists before the window is attempted and `ended` receives whatever comes back, so a
// failure to open the window leaves a line as well. The payload's name stands in the trace until a
// job is taken.
Result<std::string> imprimir_html_em_webview(const PrintServices& s, const PrintHtmlPayload& p) {
  PrintTrace trace(printer_named(p.printer_name), "html");
  return trace.ended(imprimir_em_webview_oculta(s, p.html, p.printer_name, opcoes_do_html(p), trace));
}

Result<std::string> imprimir_pdf_em_webview(const PrintServices& s, const PrintPdfPayload& p) {
  PrintTrace trace(printer_named(p.printer_name), "pdf");
  return trace.ended(imprimir_pdf(s, p, trace));
}

}  // namespace zeva::print
