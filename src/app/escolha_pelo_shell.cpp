/*
 * Turns a request for files into the shell's open-file dialog, with the asking window as parent,
 * and returns the chosen paths.
 */
#include "app/escolha_pelo_shell.hpp"

#include "shell/app_core.hpp"
#include "shell/modules/dialog.hpp"

namespace zeva::app {
namespace {

class EscolhaPeloShell final : public cftv::EscolhaDeArquivos {
 public:
  explicit EscolhaPeloShell(std::weak_ptr<shell::AppCore> app) : app_(std::move(app)) {}

  Result<std::vector<std::filesystem::path>> escolher(const shell::Window& dono,
                                                      const cftv::PedidoDeArquivos& pedido) override {
    // Held until the return, so the application's core stays alive while the dialog is being
    // answered.
    auto core = app_.lock();
    if (!core) return fail("the application has ended");
    shell::FileDialog d;
    d.parent = dono.label();
    d.title = pedido.titulo;
    d.multiple = pedido.varios;
    auto r = TRY(shell::ask_for_files(shell::AppHandle(core), d));
    std::vector<std::filesystem::path> out;
    // An r without a value gives an empty list, which counts as success; a failed dialog has
    // already left through TRY.
    if (r)
      for (auto& p : *r) out.emplace_back(std::move(p));
    return out;
  }

 private:
  // Weakly: the dialog belongs to a state of the application and must not keep it alive.
  std::weak_ptr<shell::AppCore> app_;
};

}  // namespace

// The returned object may outlive the application; escolher then fails without asking.
std::shared_ptr<cftv::EscolhaDeArquivos> escolha_pelo_shell(const shell::AppHandle& app) {
  return std::make_shared<EscolhaPeloShell>(app.core());
}

}  // namespace zeva::app
