// `print_document`: a document from the page (an https address to download, base64 PDF, raw
// printer data, or HTML) written to a private print file, then printed by the spooler as a
// document (its filters render PDF, PNG and HTML) or sent as a raw job (raw_print.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "print/print_services.hpp"

namespace zeva::print {

struct PrintPayload {
  std::optional<std::string> html;
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::string> content_type;
  std::optional<uint32_t> copies;
  std::optional<std::string> printer_name;
  std::optional<std::string> title;  // accepted, not used
};

// From an object, or from an array of the seven values in declaration order (fewer are refused).
Result<PrintPayload> read_print_payload(const Json& v);

// Absent or 0 gives 1; 10 and above give 10.
uint32_t copias_efetivas(std::optional<uint32_t> copies);

// The download's file type, from the address as the page wrote it: "pdf" when it holds ".pdf",
// else "png" when it ends with ".png", else "pdf".
std::string_view extensao_do_download(std::string_view url);

// The command body: "" after a document print, the job text after a raw print. The job and the
// answer are logged (print_trace.hpp).
Result<std::string> print_document(const PrintPayload& p, const PrintServices& s);

}  // namespace zeva::print
