// JSON texts that every reader of outside JSON must answer with an error (never an exception, never
// a value): numbers beyond a double, nesting beyond the reader's cap, invalid UTF-8, bytes after the
// value. Each is built inside a document of the reader's own shape, so that the fault sits where the
// reader would otherwise find what it wants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zeva::test {

struct HostileJson {
  std::string name;
  std::string text;
};

// `document` is valid JSON whose one "@" stands for a value; every case is refused by a strict reader.
std::vector<HostileJson> hostile_json(std::string_view document);

}  // namespace zeva::test
