/*
 * Writes the log lines of a print and cleans the texts that go into them. taken stores the printer
 * and the job number; ended reads them to word the closing line, then returns the answer
 * unchanged. Printer names and answers pass through text_for_log on the way to the log, so the
 * caller's own text is never altered.
 */
#include "print/print_trace.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::print {
namespace {

// Where an address quoted inside a text ends.
bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ')' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// Every "scheme://..." keeps its scheme, host, port and path; credentials become "…@", a query or a
// fragment "?…".
std::string without_address_secrets(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t at = 0;
  // Each round copies the text up to and including the "://", then the shortened address: after
  // the scheme, u:p@host/q?k=1 becomes …@host/q?…
  for (size_t sep; (sep = t.find("://", at)) != std::string_view::npos;) {
    size_t end = sep + 3;
    while (end < t.size() && !ends_address(t[end])) ++end;
    out.append(t.substr(at, sep + 3 - at));
    std::string_view rest = t.substr(sep + 3, end - sep - 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Searched only before the first /, ? or #, so an @ in a path is kept. The last @ counts, so a
    // password that holds an @ is dropped whole.
    if (size_t user = authority.rfind('@'); user != std::string_view::npos) {
      out.append("…@");
      rest.remove_prefix(user + 1);
    }
    const size_t query = rest.find_first_of("?#");
    out.append(rest.substr(0, query));
    if (query != std::string_view::npos) out.append("?…");
    at = end;
  }
  out.append(t.substr(at));
  return out;
}

// One line per record: control characters are written as escapes.
std::string escaped(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else if (c == '\t') out.append("\\t");
    else if (u < 0x20 || u == 0x7f) out.append(fmt::format("\\x{:02x}", u));
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string text_for_log(std::string_view text) {
  // Addresses are shortened first, while real line breaks still end them; once escaped, a line
  // break would read as part of the address. The UTF-8 repair lets the cut below find where a
  // character starts.
  std::string out = escaped(utf8_lossy(without_address_secrets(text)));
  if (out.size() <= kLoggedTextMax) return out;
  size_t cut = kLoggedTextMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // on a character's start
  out.resize(cut);
  // The count is the size of the text as given, before cleaning, and this suffix comes on top of
  // kLoggedTextMax.
  out.append(fmt::format("… ({} bytes)", text.size()));
  return out;
}

void PrintTrace::taken(const std::string& printer, uint32_t job) {
  printer_ = printer;
  job_ = job;
  logf(Level::Info, kPrintLogTarget, "[print] job {} taken by the scheduler: printer '{}', {}", job,
       text_for_log(printer), kind_.empty() ? "document" : kind_);
}

Result<std::string> PrintTrace::ended(Result<std::string> answer) {
  const std::string where = printer_ ? fmt::format("'{}'", text_for_log(*printer_)) : "the default printer";
  const std::string text = text_for_log(answer ? *answer : answer.error());
  // With a job number the scheduler had taken the job, so an error is logged as failed; without
  // one it is logged as refused.
  if (job_) {
    const std::string kind = kind_.empty() ? "" : " (" + kind_ + ")";
    if (answer)
      logf(Level::Info, kPrintLogTarget, "[print] job {} on {}{} answered: \"{}\"", *job_, where, kind, text);
    else
      logf(Level::Warn, kPrintLogTarget, "[print] job {} on {}{} failed: {}", *job_, where, kind, text);
  } else {
    const std::string what = kind_.empty() ? "print" : kind_ + " print";
    if (answer)
      logf(Level::Info, kPrintLogTarget, "[print] {} on {} answered: \"{}\"", what, where, text);
    else
      logf(Level::Warn, kPrintLogTarget, "[print] {} on {} refused: {}", what, where, text);
  }
  return answer;
}

}  // namespace zeva::print
