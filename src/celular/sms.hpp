// The phone's message database (sms.db) as the page's MensagemSms records: one-to-one conversations
// with a non-e-mail address, text from `text` or from the archived string in `attributedBody`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_SMS = "as mensagens deste iPhone têm um formato que o zeva ainda não lê";

Result<std::vector<MensagemSms>> ler_sms(db::Database& banco);
// The same, each record handed to `cada` as it is read. A failure comes before any record.
Result<void> ler_sms(db::Database& banco, const ParaCadaRegistro<MensagemSms>& cada);

// The text of an archived string object ("NSString", 5 bytes, a length marker, the UTF-8 bytes),
// trimmed; nothing when absent, malformed, not UTF-8, or made only of white space and U+FFFC marks.
std::optional<std::string> texto_do_attributed_body(std::span<const uint8_t> dados);

// The statement `ler_sms` runs, built from the probed columns (exposed for the benchmark).
Result<std::string> sql_do_sms(db::Database& banco);

}  // namespace zeva::celular
