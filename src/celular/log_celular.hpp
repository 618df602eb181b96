// The log target of everything the phone features write, whatever file the line comes from.
#pragma once

#include <string_view>

namespace zeva::celular {

inline constexpr std::string_view LOG_CELULAR = "zeva_crm_lib::celular_whatsapp";

}  // namespace zeva::celular
