/*
 * Finds and reads the files of one WhatsApp app inside a phone's backup folder. A caller first
 * gets a MapaDoApp, which pairs the folder with the app's path-to-fileID index; file lookups then
 * go through arquivo_do_app, which turns an app path into a fileID and the fileID into a local
 * file. The media and picture paths, the owner's preferences and the message and LID databases are
 * all reached that way. A missing file comes back as nothing or as an empty list, except for the
 * message database, where it is an error.
 */
#include "celular/whatsapp.hpp"

#include <fstream>

#include "celular/linhas.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "celular/whatsapp_dono.hpp"
#include "core/hash.hpp"

namespace zeva::celular {
namespace {

// The preferences of an app group are a few kilobytes; a larger file is not read into memory.
constexpr uintmax_t kMaiorPreferencia = 16u * 1024u * 1024u;

}  // namespace

std::optional<std::string_view> dominio_do_whatsapp(std::string_view qual) {
  if (qual == "business") return "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared";
  if (qual == "pessoal") return "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
  return std::nullopt;
}

Result<MapaDoApp> mapa_do_app_whatsapp_na_pasta(const std::filesystem::path& pasta, std::string_view qual) {
  const auto dominio = dominio_do_whatsapp(qual);
  if (!dominio) return fail(std::string(TEXTO_APP_INVALIDO));
  // TRY stays out of the braces: a return from inside an aggregate's initializer would leak the
  // members already built.
  auto arquivos = TRY(arquivos_do_dominio_guardados(pasta, *dominio));
  return MapaDoApp{pasta, std::move(arquivos)};
}

void guardar_mapas_do_whatsapp(const std::filesystem::path& pasta) {
  for (std::string_view qual : {"pessoal", "business"}) (void)mapa_do_app_whatsapp_na_pasta(pasta, qual);
}

Result<MapaDoApp> mapa_do_app_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual) {
  // Tested here as well as in the last call, so that a wrong app is reported ahead of an error
  // about the root or the udid.
  if (!dominio_do_whatsapp(qual)) return fail(std::string(TEXTO_APP_INVALIDO));
  // The root's error comes before the udid's, as the page expects.
  TRY(pasta_do_celular(paths));
  const std::filesystem::path pasta = TRY(pasta_do_backup(paths, udid));
  return mapa_do_app_whatsapp_na_pasta(pasta, qual);
}

std::optional<std::filesystem::path> arquivo_do_app(const MapaDoApp& mapa, std::string_view caminho) {
  // A MapaDoApp built by default holds a null index and finds no file.
  if (!mapa.arquivos) return std::nullopt;
  const auto file_id = mapa.arquivos->file_id(caminho);
  if (!file_id) return std::nullopt;
  auto local = arquivo_do_backup(mapa.pasta, *file_id);
  if (!local || !arquivo_com_conteudo(*local)) return std::nullopt;
  return local;
}

Result<db::Database> abrir_chat_storage(const MapaDoApp& mapa) {
  const auto arquivo = arquivo_do_app(mapa, "ChatStorage.sqlite");
  if (!arquivo) return fail(std::string(TEXTO_SEM_CHAT_STORAGE));
  return abrir_banco_leitura(*arquivo);
}

std::optional<std::filesystem::path> caminho_da_midia(const MapaDoApp& mapa, std::string_view caminho) {
  while (!caminho.empty() && caminho.front() == '/') caminho.remove_prefix(1);
  // The index matches exact keys, so a leading slash left in would miss: "/Media/a.jpg" is looked
  // up as "Message/Media/a.jpg".
  return arquivo_do_app(mapa, "Message/" + std::string(caminho));
}

std::optional<std::filesystem::path> caminho_da_miniatura(const MapaDoApp& mapa, std::string_view caminho) {
  // The prefix is 14 characters long. Two dots in a row are refused anywhere, even inside a name
  // such as "a..b".
  if (caminho.size() < 14 || !caminho.starts_with("Media/Profile/") || caminho.find("..") != std::string_view::npos)
    return std::nullopt;
  // An empty ".thumb" counts as absent in arquivo_do_app, so the ".jpg" is tried in that case too.
  if (auto thumb = arquivo_do_app(mapa, std::string(caminho) + ".thumb")) return thumb;
  return arquivo_do_app(mapa, std::string(caminho) + ".jpg");
}

std::optional<std::string> dono_do_whatsapp(const MapaDoApp& mapa, std::string_view dominio) {
  constexpr std::string_view prefixo = "AppDomainGroup-";
  while (dominio.starts_with(prefixo)) dominio.remove_prefix(prefixo.size());
  // For the "pessoal" domain this is
  // "Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist".
  const auto arquivo = arquivo_do_app(mapa, "Library/Preferences/" + std::string(dominio) + ".plist");
  if (!arquivo) return std::nullopt;
  std::error_code ec;
  const uintmax_t tamanho = std::filesystem::file_size(*arquivo, ec);
  // Decided before the buffer is allocated, since its length is the file's size.
  if (ec || tamanho > kMaiorPreferencia) return std::nullopt;
  std::ifstream in(*arquivo, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(tamanho));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A short read is dropped whole, or the parser would take the buffer's unread zero bytes for
  // file content.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  return dono_do_plist(bytes);
}

Result<std::vector<LidTelefonePar>> ler_lids(const MapaDoApp& mapa) {
  const auto arquivo = arquivo_do_app(mapa, "LID.sqlite");
  if (!arquivo) return std::vector<LidTelefonePar>{};
  db::Database banco = TRY(abrir_banco_leitura(*arquivo));
  // A database without the table gives an empty list, like a missing file; one that cannot be
  // opened is an error.
  if (!TRY(tem_tabela(banco, "ZWAZACCOUNT"))) return std::vector<LidTelefonePar>{};
  db::Statement st = TRY(banco.prepare(
      "SELECT ZIDENTIFIER, ZPHONENUMBER FROM ZWAZACCOUNT WHERE ZIDENTIFIER LIKE '%@lid' AND ZPHONENUMBER IS NOT NULL"));
  std::vector<LidTelefonePar> pares = coletar_pares_de_textos(st, "os LIDs");
  for (auto& par : pares) par.second = sem_marcas_bidi(par.second);
  return pares;
}

Result<MapaDeLids> mapa_de_lids(const MapaDoApp& mapa) {
  std::vector<LidTelefonePar> pares = TRY(ler_lids(mapa));
  MapaDeLids lids;
  // When a LID occurs in several rows, the last one read wins.
  for (auto& [lid, fone] : pares) lids[std::move(lid)] = std::move(fone);
  return lids;
}

std::optional<std::string> telefone_do_jid(std::string_view jid, const MapaDeLids& lids) {
  const size_t arroba = jid.find('@');
  if (arroba == std::string_view::npos) return std::nullopt;
  const std::string_view resto = jid.substr(arroba + 1);
  std::string_view origem;
  if (resto == "lid") {
    // The keys are whole identifiers, "@lid" included, so the search uses the full JID and not its
    // local part.
    const auto it = lids.find(std::string(jid));
    if (it == lids.end()) return std::nullopt;
    origem = it->second;
  } else if (resto == kDominioDeConta) {
    origem = jid.substr(0, arroba);
  } else {
    return std::nullopt;
  }
  std::string digitos;
  // Keeps the digits alone: "+55 (11) 90000" gives "551190000".
  for (char c : origem)
    if (c >= '0' && c <= '9') digitos += c;
  if (digitos.empty()) return std::nullopt;
  return digitos;
}

std::optional<std::string> sha256_do_arquivo(const std::filesystem::path& arquivo) {
  auto hex = sha256_file_hex(arquivo);
  if (!hex) return std::nullopt;
  return std::move(hex).value();
}

std::optional<std::string> texto_ou_nada(const db::Statement& st, int coluna) {
  // The type is tested first, so a number or a blob gives nothing instead of being read as text.
  if (st.column_type(coluna) != db::ColumnType::Text) return std::nullopt;
  auto t = st.text(coluna);
  if (!t) return std::nullopt;
  return std::move(t).value();
}

Result<LinhaDeFotoDePerfil> ler_linha_de_foto_de_perfil(const db::Statement& st) {
  LinhaDeFotoDePerfil r;
  r.jid = TRY(st.text(0));
  r.caminho = TRY(st.text(1));
  // A NULL date leaves pedida_em empty; a failure reading any of the three columns fails the row.
  if (!st.is_null(2)) r.pedida_em = TRY(st.number(2));
  return r;
}

}  // namespace zeva::celular
