/*
 * Runs a full backup from an emptied folder to one the readers may use. executar_backup unmarks
 * and clears the folder, writes the state files, lets the transfer loop fill it through the
 * delegate, then checks the manifest and merges the databases' write-ahead logs. The mark comes
 * last, so a return at any earlier step leaves the folder unmarked. Failures to write on this
 * computer go through parar, which deletes the folder only when the disk is full; a refusal by the
 * phone or a bad manifest deletes it as well.
 */
#include "celular/execucao_do_backup.hpp"
#include "celular/datas.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "celular/delegado.hpp"
#include "celular/log_celular.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "celular/wal.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/remove_tree.hpp"
#include "plist/plist.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::celular {

namespace fs = std::filesystem;

namespace {

// Creates or empties the file and writes all the bytes; an empty span leaves an empty file.
// O_NOFOLLOW makes the open fail when the last path component is a link, instead of writing to its
// target.
Result<void, FalhaDoDisco> gravar(const fs::path& arquivo, std::span<const uint8_t> bytes) {
  auto falha = [&](std::string_view chamada) {
    // errno is saved first, because building the text can change it. The number travels beside the
    // text so that parar can tell a full disk from other failures.
    const int erro = errno;
    return unexpected(FalhaDoDisco{os_error_text(fmt::format("{} {}", chamada, arquivo.string()), erro), erro});
  };
  UniqueFd fd(::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return falha("create");
  size_t feito = 0;
  // One write may take fewer bytes than asked: if 1000 of 4096 go out, the next turn starts at
  // offset 1000. A call interrupted by a signal is repeated with nothing counted.
  while (feito < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falha("write");
    }
    feito += static_cast<size_t>(n);
  }
  return {};
}

// Property lists count seconds from 2001, so the Unix time is shifted: 978307260 becomes 60.
plist::Date data_de(const Clock& relogio) {
  const double unix =
      std::chrono::duration<double>(relogio.now_system().time_since_epoch()).count();
  return plist::Date{unix - kSegundosAte2001};
}

// The removal's own result is dropped, so that a caller already reporting a failure answers with
// that one.
void remover_pasta(const fs::path& pasta) { (void)remove_tree(pasta); }

// A failure on this computer's side ends the run, answered and logged with the system's reason.
// With a full disk what the run wrote goes, so that the failed backup does not keep the disk full.
Unexpected<std::string> parar(const fs::path& pasta, const std::string& motivo, bool cheio) {
  if (cheio) {
    remover_pasta(pasta);
    logf(Level::Error, LOG_CELULAR, "[celular] o backup parou com o disco cheio ({}); o que ele gravou foi apagado",
         motivo);
    return fail(texto_do_disco_cheio(motivo));
  }
  logf(Level::Error, LOG_CELULAR, "[celular] o backup parou: {}", motivo);
  return fail(texto_da_gravacao_que_falhou(motivo));
}
Unexpected<std::string> parar(const fs::path& pasta, const FalhaDoDisco& falha) {
  return parar(pasta, falha.texto, disco_cheio(falha.erro));
}

// The phone refused or broke off the backup when its final status carries a non-zero ErrorCode.
std::optional<std::string> recusa_do_iphone(const plist::Dictionary& status, const DelegadoDoBackup& delegado) {
  // A code that is absent, not an integer, outside the signed 64-bit range or 0 is no refusal, and
  // the run goes on to the manifest checks.
  const plist::Value* codigo = status.find("ErrorCode");
  if (!codigo || !codigo->as_integer()) return std::nullopt;
  const auto n = codigo->as_integer()->as_i64();
  if (!n || *n == 0) return std::nullopt;
  std::string descricao;
  if (const plist::Value* d = status.find("ErrorDescription"); d && d->as_string()) descricao = *d->as_string();
  // For code 208 the answer is its advice followed by "(iPhone: 208 ...)", with the phone's
  // description and, when files failed, their count and the first one inside the parentheses.
  return fmt::format("{} (iPhone: {} {}{})", texto_do_codigo_do_iphone(*n), *n, descricao,
                     texto_de_falhas(delegado.falhas()));
}

}  // namespace

std::string texto_do_disco_cheio(std::string_view motivo) {
  return fmt::format("O disco deste computador encheu durante o backup ({}). Libere espaço e tente de novo.", motivo);
}

std::string texto_da_gravacao_que_falhou(std::string_view motivo) {
  return fmt::format("O backup não conseguiu gravar neste computador ({}). Tente de novo.", motivo);
}

std::string texto_do_wal_que_ficou_fora(std::string_view banco, std::string_view motivo) {
  return fmt::format("O backup não conseguiu juntar um banco do iPhone com o -wal dele ({}: {}). Tente de novo.", banco,
                     motivo);
}

// Codes with no advice of their own share the general text; the number is not lost, since
// recusa_do_iphone prints it beside the text.
std::string_view texto_do_codigo_do_iphone(int64_t codigo) {
  switch (codigo) {
    case 208:
      return "O iPhone ficou bloqueado no meio. Desbloqueie, deixe a tela acesa e tente de novo.";
    case 104:
      return "O iPhone não conseguiu ler parte dos próprios arquivos no meio do backup (a tela travou?). Deixe o "
             "Bloqueio Automático em Nunca e tente de novo.";
    case 24:
      return "O iPhone recusou o começo do backup. Desbloqueie, tire e ponha o cabo de novo e tente outra vez.";
    default:
      return "O iPhone recusou o backup.";
  }
}

// Stops at the first failure and leaves the files already written to the caller, which passes the
// error to parar.
Result<void, FalhaDoDisco> escrever_arquivos_de_estado(const fs::path& pasta, const std::string& udid,
                                                      const Clock& relogio) {
  plist::Dictionary status;
  status.append("BackupState", std::string("new"));
  status.append("Date", data_de(relogio));
  status.append("IsFullBackup", true);
  status.append("Version", std::string("3.3"));
  status.append("SnapshotState", std::string("finished"));
  status.append("UUID", nome_unico(relogio));
  auto binario = plist::write_binary(plist::Value(std::move(status)));
  // No system call failed here, so the error number is 0 and only the message explains the
  // failure.
  if (!binario) return unexpected(FalhaDoDisco{binario.error().message, 0});
  TRY_VOID(gravar(pasta / "Status.plist", *binario));

  TRY_VOID(gravar(pasta / "Manifest.plist", {}));

  plist::Dictionary info;
  info.append("Target Identifier", udid);
  info.append("Unique Identifier", udid);
  info.append("Last Backup Date", data_de(relogio));
  auto xml = plist::write_xml(plist::Value(std::move(info)));
  if (!xml) return unexpected(FalhaDoDisco{xml.error().message, 0});
  return gravar(pasta / "Info.plist",
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml->data()), xml->size()));
}

// Returns the udid on success. `pedido.relogio` must not be null, as it is dereferenced for the
// state files.
Result<std::string> executar_backup(const PedidoDeBackup& pedido, const PreparoDoBackup& preparo) {
  const fs::path pasta = preparo.raiz / preparo.udid;
  // From here until the run has succeeded whole, the folder is no backup: an earlier backup of the
  // phone stops counting before anything of it is replaced.
  TRY_VOID(desmarcar_backup(pasta));
  remover_pasta(pasta);
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return parar(pasta, FalhaDoDisco{os_error_text("create " + pasta.string(), ec.value()), ec.value()});
  if (auto escritos = escrever_arquivos_de_estado(pasta, preparo.udid, *pedido.relogio); !escritos)
    return parar(pasta, escritos.error());

  // Lives until the end of the run because the failures it gathers during the transfer are read
  // afterwards, when a refusal is worded.
  DelegadoDoBackup delegado(preparo.conteineres, trechos_pedidos(pedido.contatos, pedido.extras), pedido.canal,
                            pedido.relogio);
  auto conexao = tevrin::mobilebackup2_connect(preparo.provedor);
  // The new state files stay behind in an unmarked folder; the next run clears them before it
  // starts.
  if (!conexao) return fail(conexao.error().display());
  enviar_progresso(pedido, EtapaDoBackup{"codigo"});

  plist::Dictionary opcoes;
  opcoes.append("ForceFullBackup", true);
  // The loop takes the root and the udid separately; joined, they name the folder prepared above,
  // so both must come from the same `preparo`.
  auto resultado = tevrin::mobilebackup2_backup(*conexao, preparo.raiz, preparo.udid, std::move(opcoes), delegado);
  if (!resultado) {
    // Only an I/O error on this computer goes to parar, where a full disk is recognised. Other
    // errors keep their own text, and the partial folder stays, unmarked.
    if (const tevrin::IoError* local = resultado.error().local_io_error())
      return parar(pasta, FalhaDoDisco{local->text, local->os_error});
    return fail(resultado.error().display());
  }
  // A transfer that ended without error can still carry a refusal in its final status. With no
  // status at all, the manifest checks below decide.
  if (*resultado) {
    if (auto recusa = recusa_do_iphone(**resultado, delegado)) {
      remover_pasta(pasta);
      return fail(std::move(*recusa));
    }
  }

  // The error code is not examined: a manifest whose status cannot be read counts as missing.
  if (!fs::exists(fs::symlink_status(manifesto_da_pasta(pasta), ec))) {
    remover_pasta(pasta);
    return fail(std::string(TEXTO_SEM_MANIFESTO));
  }
  if (auto conferido = conferir_manifesto(pasta); !conferido) {
    remover_pasta(pasta);
    return fail(std::move(conferido).error());
  }
  // A database without what its log held is a backup with messages missing: no backup.
  const auto consolidados = consolidar_wal(pasta);
  if (!consolidados) {
    const FalhaDoWal& falha = consolidados.error();
    // consolidar_wal has already judged whether the disk is full, so the verdict is passed on
    // directly instead of being worked out from an error number. In the other case the folder is
    // kept, unmarked.
    if (falha.disco_cheio) return parar(pasta, falha.motivo, true);
    return fail(texto_do_wal_que_ficou_fora(falha.banco, falha.motivo));
  }
  logf(Level::Info, LOG_CELULAR, "[celular] backup pronto: {} banco(s) com o -wal consolidado", *consolidados);
  // Last: only now may the readers take the folder for a backup.
  if (auto marcado = marcar_backup_completo(pasta); !marcado) return parar(pasta, marcado.error());
  return preparo.udid;
}

}  // namespace zeva::celular
