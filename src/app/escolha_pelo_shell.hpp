// The heavy-video commands' file dialog, answered by the shell's open-file dialog (a GTK dialog on the
// desktop, the scripted answer of the headless runtime).
#pragma once

#include <memory>

#include "cftv/escolha_de_arquivos.hpp"

namespace zeva::app {

std::shared_ptr<cftv::EscolhaDeArquivos> escolha_pelo_shell(const shell::AppHandle& app);

}  // namespace zeva::app
