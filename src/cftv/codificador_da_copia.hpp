// Which H.264 encoder light copies use: a hardware encoder when the computer has one that works,
// else the software `libx264`. Decided once per process, at the first light copy: ffmpeg lists its
// encoders, then each hardware candidate it lists makes a tiny test encode with its own list from
// the recipe, and the first that works is kept. A candidate listed but failing here is passed over.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cftv/receita_da_copia_leve.hpp"
#include "core/clock.hpp"

namespace zeva::cftv {

// In the order they are tried; each name is ffmpeg's and the recipe's key of its list.
enum class Codificador { H264Nvenc, H264Qsv, H264Amf, Libx264 };
inline constexpr std::array<Codificador, 3> kCandidatosDeHardware = {Codificador::H264Nvenc, Codificador::H264Qsv,
                                                                      Codificador::H264Amf};
std::string_view nome_do_codificador(Codificador c);

// The names of a "-encoders" listing: the second white-space-separated field of each line that has
// one (the header's lines give harmless extra names).
std::set<std::string> ler_lista_de_codificadores(std::string_view texto);

inline constexpr std::chrono::seconds kLimiteDoTeste{20};

// True when five black 256x256 frames encoded with the encoder's recipe list into the null output
// end with status 0 within the limit (on `relogio`); a child past it is killed. False without a list
// for the encoder (nothing runs), or when the child cannot start.
bool testar_codificador(const std::filesystem::path& ffmpeg, const Receita& receita, Codificador c, Clock& relogio,
                        std::chrono::nanoseconds limite = kLimiteDoTeste);

// Lists the encoders, tests the listed hardware candidates in order, and answers the first that
// passes, else `libx264`. Logs the choice.
Codificador escolher_codificador(const std::filesystem::path& ffmpeg, const Receita& receita, Clock& relogio);

// The process-wide choice: filled once, by the first caller, and never changed. Callers that come
// while it is being filled wait for it and read the same value.
class CodificadorEscolhido {
 public:
  Codificador obter(const std::function<Codificador()>& escolher);
  std::optional<Codificador> valor() const;

 private:
  std::once_flag uma_vez_;
  std::atomic<bool> cheio_{false};
  Codificador valor_ = Codificador::Libx264;
};

// The program's cell.
CodificadorEscolhido& CODIFICADOR_ESCOLHIDO();

}  // namespace zeva::cftv
