// Phone numbers and e-mail addresses found in free text (notes, reminders), and the short stable key
// that notes, reminders and calendar events get when the phone's database gives them none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::celular {

struct TelefonesEEmails {
  std::vector<std::string> telefones;  // in order of first appearance, no repeated texts
  std::vector<std::string> emails;     // likewise
};

// Pure and linear in the length of the text. A phone keeps its own punctuation and inner spaces
// (only its ends are trimmed); document numbers (CPF, CNPJ) and plausible dates are never phones;
// a run of 16 digits or more is split into the best set of 8-to-15-digit numbers.
TelefonesEEmails extrair_telefones_e_emails(std::string_view texto);

// "{inteiro}-{segundos}-{8 hex digits of SHA-256(texto)}"; the timestamp becomes a whole number
// (0 when absent or NaN, clamped to the 64-bit range, truncated toward zero).
std::string chave_estavel(int64_t inteiro, std::optional<double> quando, std::string_view texto);

}  // namespace zeva::celular
