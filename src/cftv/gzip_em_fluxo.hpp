// A gzip stream (RFC 1952) decompressed as its bytes arrive: each piece of input goes in, and the
// bytes it yields go out at once to the caller's sink, so nothing is ever held whole. Members that
// follow one another are read in turn, as gzip itself does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zeva::cftv {

class GzipEmFluxo {
 public:
  // Takes the decompressed bytes; an error stops the stream and is answered unchanged.
  using Saida = std::function<Result<void>(std::string_view)>;

  GzipEmFluxo();
  ~GzipEmFluxo();
  GzipEmFluxo(const GzipEmFluxo&) = delete;
  GzipEmFluxo& operator=(const GzipEmFluxo&) = delete;

  // Feeds one piece of the compressed stream. The error is the decompressor's text for corrupt data
  // ("incorrect header check"), or the sink's error as it was.
  Result<void> escrever(std::string_view entrada, const Saida& saida);
  // The end of the input: fails with "unexpected end of file" unless the last member was complete.
  Result<void> terminar() const;

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

}  // namespace zeva::cftv
