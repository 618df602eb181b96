#include "print/print_document.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/validar_bloqueante.hpp"
#include "print/document_job.hpp"
#include "print/print_files.hpp"
#include "print/print_trace.hpp"
#include "print/print_webview.hpp"
#include "print/raw_print.hpp"

namespace zeva::print {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPayloadFields = 7;

// The spooler renders the file as a document (on Windows the application registered for the file
// type does), and its job is watched as a raw job is: "" once printed, the queued text while it waits,
// the stuck text as the error. The file is the spooler's once the job is queued, so it is removed
// right after.
Result<std::string> imprimir_via_shell(const PrintServices& s, PrintFile file, const std::optional<std::string>& printer,
                                       uint32_t copies, PrintTrace& trace) {
  DocumentJob job;
  job.file = file.path();
  job.printer = printer;
  job.title = file.path().filename().string();
  job.copies = copies;
  auto r = print_and_watch(s, job, trace);
  if (!r) {
    const DocumentFailure& f = r.error();
    if (!f.refused) return fail(f.text);
    // The Windows text with its status number, then the scheduler's own reason.
    return fail(fmt::format(
        "ShellExecute (print) falhou: código {} — o tipo de arquivo tem app de impressão associado? — {}",
        f.refused->code, f.refused->text));
  }
  if (r->printed) return std::string();
  return std::move(r->text);
}

Result<std::string> imprimir_raw_bloqueante(const PrintServices& s, PrintFile file,
                                            const std::optional<std::string>& printer, PrintTrace& trace) {
  // imprimir_raw removes the file itself, as soon as it has read it.
  std::filesystem::path path = file.path();
  auto r = s.runtime->run_blocking([&] { return imprimir_raw(*s.spooler, s.runtime->clock(), path, printer, trace); });
  if (!r) return fail("tarefa de impressão: " + r.error());
  return std::move(r).value();
}

// The body of a download, written to the file as it arrives.
struct DownloadSink {
  int fd = -1;
  uint64_t cap = 0;
  uint64_t bytes = 0;
  bool too_large = false;
  std::string write_error;

  bool take(std::string_view chunk) {
    bytes += chunk.size();
    if (bytes > cap) {
      too_large = true;
      return false;
    }
    if (auto w = write_all(fd, chunk); !w) {
      write_error = w.error();
      return false;
    }
    return true;
  }
};

Result<std::string> download_path(const PrintPayload& p, const PrintServices& s, uint32_t copies, PrintTrace& trace) {
  trace.set_kind(std::string(extensao_do_download(*p.url)));
  auto url = net::Url::parse(*p.url);
  if (!url) return fail("URL invalida: " + url.error());
  if (url->scheme() != "https") return fail("print_document.url so aceita https");

  auto verificacao = net::validar_destino_bloqueante(*s.runtime, *s.guard, *url);
  if (!verificacao) return fail("validacao do destino: " + verificacao.error());
  if (!*verificacao) return fail(std::move(*verificacao).error());

  net::HttpClientConfig c;
  c.timeout = 30s;
  c.redirects = net::RedirectPolicy::politica_de_redirect(5);
  c.guard = s.guard;
  c.ca_file = s.ca_file;
  auto client = net::HttpClient::build(std::move(c));
  if (!client) return fail("client build: " + client.error().describe());

  const auto path = caminho_temporario_de_impressao(s.temp, s.runtime->clock(), extensao_do_download(*p.url));
  auto fd = create_new(path);
  if (!fd) return fail("write temp falhou: " + fd.error());
  PrintFile file(path);

  DownloadSink sink;
  sink.fd = fd->get();
  sink.cap = s.download_cap;
  net::HttpRequest req(*url);
  // The addresses the guard just checked are the ones the first request connects to.
  req.checked = std::move(*verificacao).value();
  req.on_body = [&sink](std::string_view chunk) { return sink.take(chunk); };
  auto sent = s.runtime->run_blocking([&] { return (*client)->send(std::move(req)); });
  if (!sent) return fail("download falhou: " + sent.error());
  if (!sink.write_error.empty()) return fail("write temp falhou: " + sink.write_error);
  // As the client counts a body kept in memory: the cap plus the one byte that passed it.
  if (sink.too_large) return fail(fmt::format("body falhou: response too large: {} bytes", sink.cap + 1));
  if (!*sent) {
    const net::HttpError& e = sent->error();
    if (e.kind == net::HttpErrorKind::Body) return fail("body falhou: " + e.describe());
    return fail("download falhou: " + e.describe());
  }
  if (::close(fd->release()) != 0) return fail("write temp falhou: " + last_os_error("close"));
  // The status is not examined: an error page prints like any document.
  return imprimir_via_shell(s, std::move(file), p.printer_name, copies, trace);
}

Result<Bytes> decode_base64(const std::string& content) {
  auto bytes = base64_decode(trim_ws(content));
  if (!bytes) return fail("base64 invalido: " + bytes.error());
  return std::move(bytes).value();
}

Result<std::string> content_path(const PrintPayload& p, const PrintServices& s, uint32_t copies, PrintTrace& trace) {
  const std::string type = ascii_lower(*p.content_type);
  auto temp = [&](std::string_view ext) { return caminho_temporario_de_impressao(s.temp, s.runtime->clock(), ext); };

  if (type.find("raw-b64") != std::string::npos) {
    trace.set_kind("raw");
    Bytes bytes = TRY(decode_base64(*p.content));
    auto file = write_new(temp("bin"), bytes);
    if (!file) return fail("write: " + file.error());
    return imprimir_raw_bloqueante(s, std::move(*file), p.printer_name, trace);
  }
  if (type.find("zpl") != std::string::npos || type.find("octet-stream") != std::string::npos ||
      starts_with(type, "text/")) {
    trace.set_kind("raw");
    auto file = write_new(temp("bin"), *p.content);
    if (!file) return fail("write: " + file.error());
    return imprimir_raw_bloqueante(s, std::move(*file), p.printer_name, trace);
  }
  if (type.find("pdf") != std::string::npos) {
    trace.set_kind("pdf");
    Bytes bytes = TRY(decode_base64(*p.content));
    auto file = write_new(temp("pdf"), bytes);
    if (!file) return fail("write pdf: " + file.error());
    return imprimir_via_shell(s, std::move(*file), p.printer_name, copies, trace);
  }
  return fail(fmt::format("contentType {} nao suportado", *p.content_type));
}

}  // namespace

Result<PrintPayload> read_print_payload(const Json& v) {
  RecordReader r(v, "PrintPayload", {"html", "url", "content", "contentType", "copies", "printerName", "title"});
  TRY_VOID(r.check());
  if (v.is_array() && v.size() < kPayloadFields)
    return fail(fmt::format("invalid length {}, expected struct PrintPayload with {} elements", v.size(), kPayloadFields));
  PrintPayload p;
  p.html = TRY(r.opt_text("html"));
  p.url = TRY(r.opt_text("url"));
  p.content = TRY(r.opt_text("content"));
  p.content_type = TRY(r.opt_text("contentType"));
  p.copies = TRY(r.opt_u32("copies"));
  p.printer_name = TRY(r.opt_text("printerName"));
  p.title = TRY(r.opt_text("title"));
  return p;
}

uint32_t copias_efetivas(std::optional<uint32_t> copies) {
  if (!copies || *copies == 0) return 1;
  return std::min<uint32_t>(*copies, 10);
}

std::string_view extensao_do_download(std::string_view url) {
  const std::string lower = ascii_lower(url);
  if (lower.find(".pdf") != std::string::npos) return "pdf";
  if (ends_with(lower, ".png")) return "png";
  return "pdf";
}

namespace {

// The paths in their order of precedence.
Result<std::string> print_payload(const PrintPayload& p, const PrintServices& s, PrintTrace& trace) {
  const uint32_t copies = copias_efetivas(p.copies);
  if (p.url) return download_path(p, s, copies, trace);
  if (p.content && p.content_type) return content_path(p, s, copies, trace);
  if (!p.html) return fail("Payload vazio (html/url/content)");
  trace.set_kind("html");
  if (s.app) {
    // The application's web engine plays the program registered for HTML: it lays the page out and
    // prints it. As with any document, an empty page is not refused.
    WebviewPrintOptions o;
    o.copies = copies;
    o.refuse_empty = false;
    auto printed = TRY(imprimir_html_como_documento(s, *p.html, p.printer_name.value_or(""), o, trace));
    if (printed.printed) return std::string();
    return std::move(printed.text);
  }
  auto file = write_new(caminho_temporario_de_impressao(s.temp, s.runtime->clock(), "html"), *p.html);
  if (!file) return fail("write html: " + file.error());
  return imprimir_via_shell(s, std::move(*file), p.printer_name, copies, trace);
}

}  // namespace

Result<std::string> print_document(const PrintPayload& p, const PrintServices& s) {
  PrintTrace trace(p.printer_name);
  return trace.ended(print_payload(p, s, trace));
}

}  // namespace zeva::print
