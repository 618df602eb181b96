/*
 * Reads one app's databases out of a phone's backup and turns them into pictures, LID pairs, calls
 * and counts. The functions that take a udid first resolve the app's file map, because the
 * databases are located through it and it also tells whether a picture or media file is in the
 * backup. The LID map is built from the same file map and handed to the readers of pictures and
 * calls. The summary goes over both apps and leaves out one that does not open, where the others
 * return the error.
 */
#include "celular/extras_do_whatsapp.hpp"
#include "celular/datas.hpp"

#include <fmt/format.h>

#include "celular/ligacoes.hpp"
#include "celular/linhas.hpp"
#include "celular/manifesto.hpp"

namespace zeva::celular {

namespace {

// A count that cannot be read becomes 0, so a missing table does not cost the caller the rest of
// its summary.
int64_t contar(db::Database& banco, std::string_view sql) {
  auto n = banco.query_int(sql);
  return n ? *n : 0;
}

// Media rows whose file the backup holds; a database without the media table has none.
Result<int64_t> midias_no_aparelho(db::Database& chat, const MapaDoApp& mapa) {
  if (!colunas_da_tabela(chat, "ZWAMEDIAITEM").contains("ZMEDIALOCALPATH")) {
    // A file that is not a database fails here with SQLite's text, as the statement would.
    (void)TRY(tem_tabela(chat, "ZWAMEDIAITEM"));
    return 0;
  }
  db::Statement st = TRY(chat.prepare("SELECT ZMEDIALOCALPATH FROM ZWAMEDIAITEM WHERE ZMEDIALOCALPATH IS NOT NULL"));
  int64_t n = 0;
  // Each row's path is looked up in the map on its own, so two rows naming the same file count as
  // two.
  for (const std::string& caminho : coletar_textos(st, "as mídias do WhatsApp"))
    if (caminho_da_midia(mapa, caminho)) ++n;
  return n;
}

}  // namespace

Result<std::vector<FotoDePerfil>> fotos_de_perfil(db::Database& chat, const MapaDoApp& mapa, const MapaDeLids& lids) {
  const ConjuntoDeColunas colunas = colunas_da_tabela(chat, "ZWAPROFILEPICTUREITEM");
  if (!colunas.contains("ZJID") || !colunas.contains("ZPATH")) {
    (void)TRY(tem_tabela(chat, "ZWAPROFILEPICTUREITEM"));
    return std::vector<FotoDePerfil>{};
  }
  // ZREQUESTDATE is selected as NULL when the table lacks it, so the row keeps its three columns
  // and the picture simply has no date.
  db::Statement st = TRY(chat.prepare(fmt::format(
      "SELECT ZJID, ZPATH, {} FROM ZWAPROFILEPICTUREITEM WHERE ZPATH IS NOT NULL AND ZJID IS NOT NULL",
      coluna_ou_null(colunas, "", "ZREQUESTDATE"))));
  std::vector<FotoDePerfil> fotos;
  std::unordered_map<std::string, size_t> por_telefone;
  uint64_t recusadas = 0;
  for (;;) {
    auto passo = st.step();
    if (!passo) {
      // A failed step counts as one refused row and ends the reading, since the statement cannot
      // be relied on to go further; the pictures gathered so far are still returned. A row that
      // steps but cannot be converted is only skipped.
      ++recusadas;
      break;
    }
    if (!*passo) break;
    auto linha = ler_linha_de_foto_de_perfil(st);
    if (!linha) {
      ++recusadas;
      continue;
    }
    auto telefone = telefone_do_jid(linha->jid, lids);
    if (!telefone || telefone->size() < 8) continue;
    if (!caminho_da_miniatura(mapa, linha->caminho)) continue;
    FotoDePerfil foto{*telefone, linha->caminho, std::nullopt};
    // The sum comes before the multiplication because both terms are seconds: 10 becomes (10 +
    // kSegundosAte2001) * 1000 milliseconds. A null date stays absent.
    if (linha->pedida_em) foto.conferida_em = (*linha->pedida_em + kSegundosAte2001) * 1000.0;
    // The index stored is the position the picture is about to take in the list, so push_back must
    // follow directly when the phone is new. With dates 100 and then 200 for one phone, the second
    // emplace changes nothing and returns index 0, and the later picture replaces the first in
    // place.
    auto [it, nova] = por_telefone.emplace(*telefone, fotos.size());
    if (nova) {
      fotos.push_back(std::move(foto));
    } else if (foto.conferida_em.value_or(0) > fotos[it->second].conferida_em.value_or(0)) {
      fotos[it->second] = std::move(foto);
    }
  }
  if (recusadas > 0) avisar_linhas_recusadas("as fotos de perfil", recusadas, fotos.size());
  return fotos;
}

Result<std::vector<FotoDePerfil>> fotos_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual) {
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  db::Database chat = TRY(abrir_chat_storage(mapa));
  // g++ 12 takes the end of the lookup's spent Result for a free of memory that is not on the heap: a
  // false positive of its inlined variant and string code (-Wfree-nonheap-object). Also below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  const MapaDeLids lids = TRY(mapa_de_lids(mapa));
#pragma GCC diagnostic pop
  return fotos_de_perfil(chat, mapa, lids);
}

Result<std::vector<LidTelefone>> lids_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual) {
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  std::vector<LidTelefone> lids;
  // The pairs are handed over as read, without going through the lookup map that the other
  // functions use.
  for (auto& [lid, pn] : TRY(ler_lids(mapa))) lids.push_back(LidTelefone{std::move(lid), std::move(pn)});
  return lids;
}

Result<std::vector<LigacaoDoWhatsapp>> ligacoes_do_whatsapp(const AppPaths& paths, std::string_view udid,
                                                            std::string_view qual) {
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  const auto arquivo = arquivo_do_app(mapa, "CallHistory.sqlite");
  if (!arquivo) return std::vector<LigacaoDoWhatsapp>{};
  db::Database banco = TRY(abrir_banco_leitura(*arquivo));
  const auto dominio = dominio_do_whatsapp(qual);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"  // g++ 12's false positive, as above
  const MapaDeLids lids = TRY(mapa_de_lids(mapa));
#pragma GCC diagnostic pop
  const auto dono = dono_do_whatsapp(mapa, *dominio);
  return ler_ligacoes_whatsapp(banco, lids, dono);
}

Result<std::vector<ResumoDoWhatsapp>> resumo_do_whatsapp(const AppPaths& paths, std::string_view udid) {
  std::vector<ResumoDoWhatsapp> resumos;
  for (std::string_view qual : {"business", "pessoal"}) {
    auto mapa = mapa_do_app_whatsapp(paths, udid, qual);
    if (!mapa) continue;
    auto chat = abrir_chat_storage(*mapa);
    if (!chat) continue;
    ResumoDoWhatsapp r;
    r.app = std::string(qual);
    // An error here ends the whole summary, including an app already added, while a failed count
    // below only gives 0.
    r.midias_no_aparelho = TRY(midias_no_aparelho(*chat, *mapa));
    r.dono = dono_do_whatsapp(*mapa, *dominio_do_whatsapp(qual));
    r.conversas = contar(*chat, "SELECT COUNT(*) FROM ZWACHATSESSION");
    // Rows without a stanza id are left out of the message count.
    r.mensagens = contar(*chat, "SELECT COUNT(*) FROM ZWAMESSAGE WHERE ZSTANZAID IS NOT NULL");
    resumos.push_back(std::move(r));
  }
  return resumos;
}

}  // namespace zeva::celular
