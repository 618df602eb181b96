// Silent printing of HTML and PDF documents: `print_html_to_printer` loads the HTML in a hidden web
// view of its own (no page library, no invoke key: the document can never call the program), makes
// sure the page has content (the DOM probe), has the engine lay it out into a PDF without a dialog,
// and hands that to the spooler. `print_pdf_to_printer` hands the PDF to the spooler directly: the
// web engine here has no PDF renderer of its own to print one with. Both confirm that the spooler
// took the job and watch it as raw jobs are watched.
//
// The work runs on a blocking-pool thread that drives the UI thread through window operations; the
// probe's and the print's outcomes come back through one-shot mailboxes with time limits, so a dead
// web view never hangs the waiting thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "print/print_services.hpp"
#include "print/print_trace.hpp"
#include "print/raw_print.hpp"
#include "shell/app.hpp"

namespace zeva::print {

struct PrintHtmlPayload {
  std::string html;
  std::string printer_name;  // empty: the default printer
  std::optional<uint32_t> copies;
  std::optional<std::string> orientation;
  std::optional<bool> should_print_backgrounds;
  std::optional<double> page_width_mm, page_height_mm, margin_mm;
  std::optional<bool> omit_header_footer;
};
// From an object, or an array of the nine values in declaration order.
Result<PrintHtmlPayload> read_print_html_payload(const Json& v);

struct PrintPdfPayload {
  std::string content;  // base64
  std::string printer_name;
  std::optional<uint32_t> copies;
};
Result<PrintPdfPayload> read_print_pdf_payload(const Json& v);

struct WebviewPrintOptions {
  uint32_t copies = 1;
  bool landscape = false;
  bool backgrounds = true;
  std::optional<double> page_width_mm, page_height_mm;
  std::optional<double> margin_mm;
  bool omit_header_footer = true;
  bool refuse_empty = true;
};
WebviewPrintOptions opcoes_do_html(const PrintHtmlPayload& p);
// What the engine is asked for: a page size (and the margins) only when both sides are above 0.
shell::PrintSettings ajustes_de_impressao(const std::string& printer, const WebviewPrintOptions& o);

// -1 without a body, -2 while loading, else the visible non-space characters, plus 1000 when the
// body holds an img, svg, canvas, embed, object or iframe.
inline constexpr std::string_view kSondaDeDom =
    "(function(){var b=document.body;if(!b)return -1;if(document.readyState!=='complete')return -2;var "
    "t=(b.innerText||'').replace(/\\s+/g,'').length;var "
    "e=b.querySelectorAll('img,svg,canvas,embed,object,iframe').length;return t+(e?1000:0);})()";

// `receber_resultado_da_sonda`: the script's value as a signed 64-bit number, or the failure text.
Result<int64_t> receber_resultado_da_sonda(const Result<Json>& outcome);

// `imprimir_em_webview_oculta`: blocking; never on the UI thread. The view belongs to s.app, and the
// probe and print keep to s.webview_timing. The engine lays the page out into a private PDF, which
// the spooler must take as a job; the job is then watched as a raw job is. The answer's first part
// is "ok" once the job printed, else the watch's text (the job still waits at the printer). The job
// taken goes to `trace`; the caller logs the answer.
Result<std::string> imprimir_em_webview_oculta(const PrintServices& s, const std::string& html,
                                               const std::string& printer, const WebviewPrintOptions& o,
                                               PrintTrace& trace);
// The same, for `print_document`: the watch's outcome without the probe's measure.
Result<JobOutcome> imprimir_html_como_documento(const PrintServices& s, const std::string& html,
                                                const std::string& printer, const WebviewPrintOptions& o,
                                                PrintTrace& trace);

// The two commands' bodies; each logs its job and its answer (print_trace.hpp).
Result<std::string> imprimir_html_em_webview(const PrintServices& s, const PrintHtmlPayload& p);
Result<std::string> imprimir_pdf_em_webview(const PrintServices& s, const PrintPdfPayload& p);

}  // namespace zeva::print
