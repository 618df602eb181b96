/*
 * Judges an upload address by its scheme and host suffix alone; text that does not parse as a URL
 * is refused.
 */
#include "cftv/destino_de_subida.hpp"

#include "net/url.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv {

bool destino_de_subida_permitido(std::string_view texto) {
  auto url = net::Url::parse(texto);
  if (!url || url->scheme() != "https") return false;
  const std::string& host = url->host();
  return host.size() >= build::kUploadStorageSuffix.size() && host.ends_with(build::kUploadStorageSuffix);
}

}  // namespace zeva::cftv
