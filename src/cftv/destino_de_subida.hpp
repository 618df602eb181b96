// Where the program may upload a file (recordings and file parts): the presigned addresses of one
// object-storage service, which the page obtains from the CRM's web service. Only the address's form
// is tested here; the URL guard still tests where its host resolves before anything is sent.
#pragma once

#include <string_view>

namespace zeva::cftv {

inline constexpr std::string_view kDestinoRecusado = "destino de subida recusado";

// True when the text parses as a URL with the scheme "https" whose host, as the parser renders it
// (lower case, international names in ASCII), is at least 25 characters long and ends with the
// storage service's domain suffix (a build setting). Port, user information, path and query are not
// looked at.
bool destino_de_subida_permitido(std::string_view url);

}  // namespace zeva::cftv
