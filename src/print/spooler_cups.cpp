#include "print/spooler_cups.hpp"

#include <cups/cups.h>
#include <cups/pwg.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zeva::print {
namespace {

struct HttpClose {
  void operator()(http_t* h) const noexcept { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;
struct IppDelete {
  void operator()(ipp_t* i) const noexcept { ippDelete(i); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

// The scheduler's text for the last request of this thread: "message (status-name)".
std::string cups_error() {
  const ipp_status_t st = cupsLastError();
  const char* name = ippErrorString(st);
  const char* msg = cupsLastErrorString();
  if (!msg || !*msg || std::strcmp(msg, name) == 0) return name;
  return fmt::format("{} ({})", msg, name);
}

// A scheduler that asks for a password gets none: libcups would otherwise ask on the terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Why the scheduler's local socket does not answer. libcups reports every failed connection as "Host
// is down" (and its errno is spent by the time httpConnect2 returns): the socket is asked again here.
std::string socket_failure(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return "the socket's path is too long";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return last_os_error("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return last_os_error("connect");
  return "it stopped answering";
}

Result<HttpPtr> connect(const std::string& server) {
  cupsSetPasswordCB2(no_password, nullptr);  // per thread
  const std::string host = server.empty() ? cupsServer() : server;
  // A timeout of 0 only builds the connection, so that a failed connect keeps its error.
  HttpPtr h(httpConnect2(host.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr));
  if (!h) return fail(fmt::format("cannot reach the print scheduler at {}: the name does not resolve", host));
  if (httpReconnect2(h.get(), 30000, nullptr) != 0) {
    const std::string why = host.starts_with('/') ? socket_failure(host) : os_error_text(httpError(h.get()));
    return fail(fmt::format("cannot reach the print scheduler at {}: {}", host, why));
  }
  return h;
}

std::string printer_uri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

ipp_t* new_request(ipp_op_t op) {
  ipp_t* req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

void ask_for(ipp_t* req, std::initializer_list<const char*> attrs) {
  std::vector<const char*> v(attrs);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(v.size()), nullptr, v.data());
}

// Sends the request (cupsDoRequest takes it) and keeps an answer whose status is a success.
Result<IppPtr> send(http_t* http, ipp_t* req, const char* resource = "/") {
  IppPtr resp(cupsDoRequest(http, req, resource));
  if (!resp || ippGetStatusCode(resp.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) return fail(cups_error());
  return resp;
}

std::vector<std::string> strings_of(ipp_attribute_t* a) {
  std::vector<std::string> out;
  if (!a) return out;
  for (int i = 0; i < ippGetCount(a); ++i)
    if (const char* s = ippGetString(a, i, nullptr)) out.emplace_back(s);
  return out;
}

// Printer-state-reasons of one printer; none when the printer cannot be asked.
std::vector<std::string> printer_reasons(http_t* http, const std::string& printer) {
  ipp_t* req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  ask_for(req, {"printer-state-reasons"});
  auto resp = send(http, req);
  if (!resp) return {};
  return strings_of(ippFindAttribute(resp->get(), "printer-state-reasons", IPP_TAG_KEYWORD));
}

// A media keyword as the user knows the form: "iso_a4_210x297mm" is "A4".
std::string media_name(const char* keyword) {
  if (!keyword) return {};
  if (pwg_media_t* m = pwgMediaForPWG(keyword); m && m->ppd) return m->ppd;
  return keyword;
}

constexpr const char* kInvalidName = "invalid printer name (client-error-not-found)";

// One job with one document, on the connection that created it.
class CupsJob final : public RawJob {
 public:
  CupsJob(HttpPtr http, std::string server, std::string printer, std::string title, uint32_t id, const char* format)
      : http_(std::move(http)), server_(std::move(server)), printer_(std::move(printer)), title_(std::move(title)),
        id_(id), format_(format) {}
  ~CupsJob() override { cancel(); }

  uint32_t id() const override { return id_; }

  Result<void> start_document() override {
    http_status_t st = cupsStartDocument(http_.get(), printer_.c_str(), int(id_), title_.c_str(), format_, 1);
    if (st != HTTP_STATUS_CONTINUE) return fail(cups_error());
    return {};
  }

  Result<size_t> write(std::span<const uint8_t> bytes) override {
    http_status_t st =
        cupsWriteRequestData(http_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (st != HTTP_STATUS_CONTINUE) {
      int err = httpError(http_.get());
      return fail(err ? os_error_text(err) : cups_error());
    }
    return bytes.size();
  }

  void finish() override { (void)finish_with_status(); }

  // The scheduler's answer to the document (a format it cannot print is refused here).
  ipp_status_t finish_with_status() {
    if (done_) return IPP_STATUS_ERROR_INTERNAL;
    done_ = true;
    return cupsFinishDocument(http_.get(), printer_.c_str());
  }

  // The document request is abandoned mid-way (the scheduler drops what it got), then the job is
  // cancelled on a connection of its own.
  void cancel() override {
    if (done_) return;
    done_ = true;
    http_.reset();
    if (auto h = connect(server_)) cupsCancelJob2(h->get(), printer_.c_str(), int(id_), 0);
  }

 private:
  HttpPtr http_;
  std::string server_, printer_, title_;
  uint32_t id_;
  const char* format_;
  bool done_ = false;
};

// Creates the job on `http`, which the job keeps for its document.
Result<std::unique_ptr<CupsJob>> create_job(HttpPtr http, const std::string& server, const std::string& printer,
                                            const std::string& title, const char* format, int num_options,
                                            cups_option_t* options) {
  int id = cupsCreateJob(http.get(), printer.c_str(), title.c_str(), num_options, options);
  if (id <= 0) return fail(cups_error());
  return std::make_unique<CupsJob>(std::move(http), server, printer, title, uint32_t(id), format);
}

// Streams the file into the job's document.
Result<void> send_file(CupsJob& job, const std::filesystem::path& file) {
  UniqueFd fd = TRY(open_fd(file.c_str(), O_RDONLY | O_NOFOLLOW));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error("read"));
    if (n == 0) return {};
    TRY(job.write(std::span<const uint8_t>(buf, size_t(n))));
  }
}

}  // namespace

bool cups_printer_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#')
      return false;
  return true;
}

Result<void> CupsSpooler::check_printer(const std::string& printer) {
  if (!cups_printer_name_ok(printer)) return fail(kInvalidName);
  auto http = TRY(connect(server_));
  ipp_t* req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  ask_for(req, {"printer-state"});
  TRY(send(http.get(), req));
  return {};
}

Result<std::unique_ptr<RawJob>> CupsSpooler::create_raw_job(const std::string& printer, const std::string& title) {
  if (!cups_printer_name_ok(printer)) return fail(kInvalidName);
  auto http = TRY(connect(server_));
  return std::unique_ptr<RawJob>(TRY(create_job(std::move(http), server_, printer, title, CUPS_FORMAT_RAW, 0, nullptr)));
}

Result<JobPoll> CupsSpooler::poll_job(const std::string& printer, uint32_t job) {
  auto http = TRY(connect(server_));
  ipp_t* req = new_request(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", int(job));
  ask_for(req, {"job-state"});
  auto resp = send(http.get(), req);
  if (!resp) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return JobPoll{true, 0};
    return unexpected(std::move(resp).error());
  }
  ipp_attribute_t* st = ippFindAttribute(resp->get(), "job-state", IPP_TAG_ENUM);
  if (!st) return fail("the scheduler answered no job-state");
  const int state = ippGetInteger(st, 0);
  const auto reasons = printer_reasons(http.get(), printer);
  return job_status_from_ipp(state, reasons);
}

void CupsSpooler::resume_job(const std::string& printer, uint32_t job) {
  auto http = connect(server_);
  if (!http) return;
  ipp_t* req = new_request(IPP_OP_RELEASE_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", int(job));
  (void)send(http->get(), req, "/jobs/");
}

std::vector<PrinterEntry> CupsSpooler::list_printers() {
  std::vector<PrinterEntry> out;
  auto http = connect(server_);
  if (!http) return out;
  ipp_t* req = new_request(IPP_OP_CUPS_GET_PRINTERS);
  ask_for(req, {"printer-name", "printer-state", "printer-state-reasons", "media-default"});
  auto resp = send(http->get(), req);
  if (!resp) return out;

  // One group of printer attributes per printer, separated by group tags.
  auto flush = [&out](PrinterEntry& e, int state, std::vector<std::string>& reasons) {
    if (!e.name.empty()) {
      e.status = printer_status_from_ipp(state, reasons);
      out.push_back(std::move(e));
    }
    e = PrinterEntry{};
    reasons.clear();
  };
  PrinterEntry cur;
  int state = 0;
  std::vector<std::string> reasons;
  for (ipp_attribute_t* a = ippFirstAttribute(resp->get()); a; a = ippNextAttribute(resp->get())) {
    const char* name = ippGetName(a);
    if (!name || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
      flush(cur, state, reasons);
      state = 0;
      continue;
    }
    if (std::strcmp(name, "printer-name") == 0) {
      if (const char* s = ippGetString(a, 0, nullptr)) cur.name = s;
    } else if (std::strcmp(name, "printer-state") == 0) {
      state = ippGetInteger(a, 0);
    } else if (std::strcmp(name, "printer-state-reasons") == 0) {
      reasons = strings_of(a);
    } else if (std::strcmp(name, "media-default") == 0) {
      cur.media = media_name(ippGetString(a, 0, nullptr));
    }
  }
  flush(cur, state, reasons);

  if (const char* def = cupsGetDefault2(http->get()))
    for (auto& e : out) e.is_default = e.name == def;
  return out;
}

Result<DocumentQueued, DocumentRefused> CupsSpooler::print_file(const DocumentJob& doc) {
  // A failed connection says so in its text; the scheduler's own refusals carry their status.
  auto refused = [](std::string text) {
    return unexpected(DocumentRefused{int(cupsLastError()), std::move(text)});
  };
  auto unreachable = [](std::string text) {
    return unexpected(DocumentRefused{ipp_status::kServiceUnavailable, std::move(text)});
  };
  std::string printer;
  if (doc.printer) {
    printer = *doc.printer;
  } else {
    auto http = connect(server_);
    if (!http) return unreachable(http.error());
    const char* def = cupsGetDefault2(http->get());
    if (!def) return unexpected(DocumentRefused{ipp_status::kNotFound, "no default printer (client-error-not-found)"});
    printer = def;
  }
  if (!cups_printer_name_ok(printer)) return unexpected(DocumentRefused{ipp_status::kNotFound, kInvalidName});
  auto http = connect(server_);
  if (!http) return unreachable(http.error());
  // Asked first: a job created on an unknown printer fails without saying that it is unknown.
  ipp_t* req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  ask_for(req, {"printer-state"});
  if (auto known = send(http->get(), req); !known) return refused(known.error());

  cups_option_t* options = nullptr;
  int n = cupsAddOption("copies", std::to_string(doc.copies).c_str(), 0, &options);
  if (doc.media) n = cupsAddOption("media", doc.media->c_str(), n, &options);
  // The scheduler types the document itself, as for any file a user prints.
  auto job = create_job(std::move(*http), server_, printer, doc.title, CUPS_FORMAT_AUTO, n, options);
  cupsFreeOptions(n, options);
  if (!job) return refused(job.error());
  CupsJob& j = **job;
  // From here a failure leaves a job behind: dropping it cancels it. The refusal names it.
  const DocumentQueued made{j.id(), printer};
  auto refused_job = [&](std::string text) {
    return unexpected(DocumentRefused{int(cupsLastError()), std::move(text), made});
  };
  if (auto st = j.start_document(); !st) return refused_job(st.error());
  if (auto sent = send_file(j, doc.file); !sent) return refused_job(sent.error());
  // The scheduler judges the document's format only once it has it all.
  if (j.finish_with_status() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    std::string text = cups_error();
    auto code = cupsLastError();
    if (auto h = connect(server_)) cupsCancelJob2(h->get(), printer.c_str(), int(j.id()), 0);
    return unexpected(DocumentRefused{int(code), std::move(text), made});
  }
  return DocumentQueued{j.id(), printer};
}

}  // namespace zeva::print
