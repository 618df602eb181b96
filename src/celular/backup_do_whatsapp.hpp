// celular_backup_whatsapp: copies the phone on the cable to the computer, keeping on disk only what
// the phone-data commands read afterwards (the WhatsApp apps' data, the backup's own index files and
// the databases of the categories the page asked for). This file chooses the phone, pairs with it
// when the computer is not trusted yet, reads the phone's disk usage and encryption setting and
// finds the WhatsApp containers; execucao_do_backup runs the backup itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "celular/registros.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "plist/value.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_NAO_CONFIOU = "O iPhone não confiou neste computador.";
inline constexpr std::string_view TEXTO_SEM_WHATSAPP = "O WhatsApp não está instalado neste iPhone.";

struct PedidoDeBackup {
  // Sends one channel message (compact JSON text); a failed send is the sender's to ignore.
  std::function<void(const std::string&)> canal;
  bool contatos = false;
  std::vector<std::string> extras;
  std::shared_ptr<Clock> relogio = Clock::real();
};

// Sends one backup message on the channel.
void enviar_progresso(const PedidoDeBackup& pedido, const ProgressoDoBackup& mensagem);

// The containers' identifiers from the installation proxy's Lookup result: each app's Container and
// its group containers whose key holds "whatsapp", the last path component in ASCII lower case,
// sorted and unique. A path's trailing '/' characters are ignored, and an identifier that is still
// empty is dropped: as a file filter it would match every path of the phone.
std::vector<std::string> ids_de_conteiner_do_whatsapp(const std::map<std::string, plist::Value>& apps);

// The whole command: the phone's udid, or a text for the user. Blocks until the backup ends.
Result<std::string> backup_whatsapp(const AppPaths& paths, const PedidoDeBackup& pedido);

}  // namespace zeva::celular
