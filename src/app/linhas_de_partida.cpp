/*
 * Writes the opening lines of the log and classifies CRM addresses that cannot be reached or
 * updated from in the usual way. Both address checks leave the rules to the net code and look up
 * no name, so they cost no network wait.
 */
#include "app/linhas_de_partida.hpp"

#include <unistd.h>

#include "core/log.hpp"
#include "net/rede_segura.hpp"
#include "net/url.hpp"

namespace zeva::app {
namespace {

constexpr std::string_view kAlvo = "zeva_crm_lib";

// Remembers whether the guard asked for a name; answers nothing.
struct ResolverQueNaoResolve final : net::Resolver {
  bool perguntado = false;
  Result<std::vector<net::IpAddress>> resolve(std::string_view, uint16_t) override {
    perguntado = true;
    return fail(std::string("not resolved here"));
  }
};

}  // namespace

bool origem_reservada(std::string_view endereco) { return net::under_invalid_domain(endereco); }

bool origem_local(std::string_view endereco) {
  auto u = net::Url::parse(endereco);
  if (!u || !u->has_host()) return false;
  // The guard's own rules decide: refused before it asked for any name.
  ResolverQueNaoResolve resolver;
  return !net::rede_segura::validar_destino(*u, resolver) && !resolver.perguntado;
}

void registrar_partida(const config::Context& ctx, const std::optional<std::filesystem::path>& log_file) {
  logf(Level::Info, kAlvo, "[ZEVA Desktop] {} {} starting (pid {})", ctx.config.product_name, ctx.config.version,
       static_cast<long>(::getpid()));
  const std::string& crm = ctx.config.frontend_dist.text;
  logf(Level::Info, kAlvo, "[ZEVA Desktop] CRM address: {}", crm);
  if (log_file)
    logf(Level::Info, kAlvo, "[ZEVA Desktop] log file: {}", log_file->string());
  else
    log(Level::Warn, kAlvo, "[ZEVA Desktop] no log file: the log goes to standard output only");
  if (origem_reservada(crm))
    logf(Level::Warn, kAlvo, "[ZEVA Desktop] the CRM address {} will not load (the main window shows the offline page): {}",
         crm, kPorqueOrigemReservada);
}

}  // namespace zeva::app
