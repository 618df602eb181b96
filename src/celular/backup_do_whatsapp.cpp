/*
 * Runs the WhatsApp backup command from choosing the phone to the finished copy. The order
 * matters: the phone is reserved before anything is asked of it, trust comes before the lockdown
 * values, which need a pairing record, and the encryption check and container lookup can still end
 * the run before executar_backup starts. Progress goes out through the request's channel along the
 * way. The containers found become part of the preparation handed to executar_backup.
 */
#include "celular/backup_do_whatsapp.hpp"

#include <algorithm>
#include <limits>

#include "celular/aparelho_no_cabo.hpp"
#include "celular/arquivos_do_telefone.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/execucao_do_backup.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "celular/whatsapp.hpp"
#include "core/text.hpp"
#include "tevrin/pairing_file.hpp"
#include "tevrin/services/installation_proxy.hpp"
#include "tevrin/services/lockdown.hpp"

namespace zeva::celular {

namespace {

void enviar_etapa(const PedidoDeBackup& pedido, std::string etapa) {
  enviar_progresso(pedido, EtapaDoBackup{std::move(etapa)});
}

// Step 6: the phone's trust, asked on the phone and stored with the device service.
Result<void> parear(const PedidoDeBackup& pedido, tevrin::UsbmuxdClient& cliente, const tevrin::UsbmuxdProvider& provedor,
                    const std::string& udid) {
  enviar_etapa(pedido, "confiar");
  auto lockdown = tevrin::lockdown_connect(provedor);
  if (!lockdown) return fail(lockdown.error().display());
  auto buid = cliente.read_buid();
  if (!buid) return fail(buid.error().display());
  const std::string host_id = nome_unico(*pedido.relogio);
  auto registro = tevrin::lockdown_pair(*lockdown, host_id, *buid, ROTULO_DO_PROGRAMA, *pedido.relogio);
  // Any pairing failure, whatever its cause, is shown as the same text about trust.
  if (!registro) return fail(std::string(TEXTO_NAO_CONFIOU));
  auto xml = tevrin::pairing_file_to_xml(std::move(registro).value());
  if (!xml) return fail(xml.error().display());
  // Failing to store the record ends the run, since the later steps start their lockdown sessions
  // with the pairing record the provider gives.
  if (auto salvo = cliente.save_pair_record(udid, *xml); !salvo) return fail(salvo.error().display());
  return {};
}

// Step 7: one "tamanho" message when the phone tells its capacity.
void informar_tamanho(const PedidoDeBackup& pedido, const tevrin::UsbmuxdProvider& provedor) {
  auto uso = valor_do_lockdown(provedor, "com.apple.disk_usage", std::nullopt);
  if (!uso) return;
  const plist::Dictionary* d = uso->as_dictionary();
  if (!d) return;
  auto inteiro = [&](std::string_view chave) -> std::optional<uint64_t> {
    const plist::Value* v = d->find(chave);
    if (!v || !v->as_integer()) return std::nullopt;
    return v->as_integer()->as_u64();
  };
  // Without a total there is nothing to measure against, so no message is sent and the backup
  // simply goes on.
  const auto total = inteiro("TotalDataCapacity");
  if (!total) return;
  TamanhoDoAparelho t;
  t.total = *total;
  const auto livre = inteiro("TotalDataAvailable");
  // The numbers are unsigned, so more free space than total would wrap around to a huge value and
  // is turned into 0. With a total of 100, 30 free gives 70 used, 130 free gives 0, and an unknown
  // free space counts all 100 as used.
  t.ocupado = livre ? (*livre > *total ? 0 : *total - *livre) : *total;
  enviar_progresso(pedido, t);
}

// Only a boolean true counts as encrypted; a missing value, another type or a failed query gives
// false.
bool backup_criptografado(const tevrin::UsbmuxdProvider& provedor) {
  auto v = valor_do_lockdown(provedor, "com.apple.mobile.backup", "WillEncrypt");
  return v && v->as_bool() && *v->as_bool();
}

// "/a/b/AB12-CD/" becomes "ab12-cd", a text without any slash is kept whole, and "///" becomes
// empty, which the caller drops.
std::string id_do_caminho(std::string_view caminho) {
  while (!caminho.empty() && caminho.back() == '/') caminho.remove_suffix(1);
  const size_t barra = caminho.rfind('/');
  if (barra != std::string_view::npos) caminho.remove_prefix(barra + 1);
  return ascii_lower(caminho);
}

}  // namespace

// Progress never fails a backup: without a channel, or when the message cannot be serialized, it
// is dropped silently.
void enviar_progresso(const PedidoDeBackup& pedido, const ProgressoDoBackup& mensagem) {
  if (!pedido.canal) return;
  auto texto = serializar_progresso_do_backup(mensagem);
  if (texto) pedido.canal(*texto);
}

std::vector<std::string> ids_de_conteiner_do_whatsapp(const std::map<std::string, plist::Value>& apps) {
  std::vector<std::string> ids;
  auto juntar = [&](std::string_view caminho) {
    std::string id = id_do_caminho(caminho);
    if (!id.empty()) ids.push_back(std::move(id));
  };
  for (const auto& [bundle, valor] : apps) {
    // An entry of an unexpected shape is skipped rather than treated as an error, so one odd app
    // does not hide the containers of the other.
    const plist::Dictionary* app = valor.as_dictionary();
    if (!app) continue;
    if (const plist::Value* c = app->find("Container"); c && c->as_string()) juntar(*c->as_string());
    if (const plist::Value* g = app->find("GroupContainers"); g && g->as_dictionary()) {
      for (const auto& e : *g->as_dictionary())
        if (e.key.find("whatsapp") != std::string::npos && e.value.as_string()) juntar(*e.value.as_string());
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Duplicates
  // arise when both apps name the same group container.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::string> backup_whatsapp(const AppPaths& paths, const PedidoDeBackup& pedido) {
  const std::filesystem::path raiz = TRY(pasta_do_celular(paths));
  auto servico = abrir_servico_da_apple();
  if (!servico) return fail(std::string(TEXTO_SERVICO_APPLE));
  auto lista = servico->cliente.list_devices();
  if (!lista) return fail(lista.error().display());
  const tevrin::UsbmuxdDeviceRecord* escolhido = aparelho_preferido(*lista);
  if (!escolhido) return fail(std::string(TEXTO_NENHUM_IPHONE));
  // The udid names the phone's folder under `raiz` and is the key of the reservation, so it is
  // validated before either use.
  const std::string udid = TRY(validar_udid(escolhido->udid));
  // One backup per phone: the run replaces the phone's folder as a whole.
  auto reserva = BackupEmAndamento::reservar(udid);
  if (!reserva) return fail(std::string(TEXTO_BACKUP_JA_EM_ANDAMENTO));

  const tevrin::UsbmuxdProvider provedor = provedor_do_aparelho(*escolhido, servico->endpoint);
  if (!provedor.pairing_file()) TRY_VOID(parear(pedido, servico->cliente, provedor, udid));

  informar_tamanho(pedido, provedor);
  // Asked only after pairing, because the value is read within a session, and before the app
  // lookup, so an encrypted phone is turned away early.
  if (backup_criptografado(provedor)) return fail(std::string(TEXTO_BACKUP_CRIPTOGRAFADO));
  enviar_etapa(pedido, "pastas");

  auto proxy = tevrin::installation_proxy_connect(provedor);
  if (!proxy) return fail(proxy.error().display());
  auto apps = tevrin::installation_proxy_lookup(
      *proxy, std::vector<std::string>{"net.whatsapp.WhatsApp", "net.whatsapp.WhatsAppSMB"}, std::string("User"));
  if (!apps) return fail(apps.error().display());
  std::vector<std::string> conteineres = ids_de_conteiner_do_whatsapp(*apps);
  // Without containers there would be no WhatsApp data to select, so the run ends here, before the
  // backup starts.
  if (conteineres.empty()) return fail(std::string(TEXTO_SEM_WHATSAPP));

  PreparoDoBackup preparo{raiz, udid, provedor, std::move(conteineres)};
  Result<std::string> feito = executar_backup(pedido, preparo);
  // The backup's last step, once its reservation (which drops what was kept from the phone's old
  // index) is released: the lookups of the new index, so that the page's first call is as quick
  // as the ones after it.
  reserva.reset();
  if (feito) guardar_mapas_do_whatsapp(raiz / udid);
  return feito;
}

}  // namespace zeva::celular
