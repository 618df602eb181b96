// The records the phone commands give the page, and their one JSON writer each: keys in the fixed
// order below, every key always written, absent values and reals that are not finite as null,
// compact text. Texts go out as UTF-8 (an invalid sequence, which the readers never let through,
// would be replaced rather than fail).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zeva::celular {

// ---- Device ----

struct AparelhoConectado {
  std::string udid;
  bool pelo_cabo = false;  // peloCabo
};

struct EstadoDoCelular {
  bool servico_apple = false;  // servicoApple
  std::vector<AparelhoConectado> aparelhos;
};

struct EventoDoAparelho {
  bool chegou = false;
  bool pelo_cabo = false;  // always false when a phone left
};

// ---- Backup ----

// Messages on the backup channel, told apart by `tipo` (written first).
struct EtapaDoBackup {
  std::string etapa;
};
struct ProgressoDeArquivos {
  double porcento = 0;  // null when not finite
  uint64_t arquivos = 0;
};
struct TamanhoDoAparelho {
  uint64_t ocupado = 0;
  uint64_t total = 0;
};
using ProgressoDoBackup = std::variant<EtapaDoBackup, ProgressoDeArquivos, TamanhoDoAparelho>;

struct ItemDoInventario {
  std::string id;
  int64_t itens = 0;
};

// ---- WhatsApp ----

struct ResumoDoWhatsapp {
  std::string app;  // "business" or "pessoal"
  std::optional<std::string> dono;
  int64_t conversas = 0;
  int64_t mensagens = 0;
  int64_t midias_no_aparelho = 0;  // midiasNoAparelho
};

struct MidiaDaMensagem {
  std::optional<std::string> sha256;
  std::optional<int64_t> tamanho;
  std::optional<int64_t> original;
  std::optional<std::string> caminho;
  std::optional<std::string> titulo;
  std::optional<double> duracao;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> vcard_nome;  // vcardNome
  std::optional<std::string> vcard;
};

struct MensagemDoWhatsapp {
  std::string id;
  std::string chat;
  bool de_mim = false;  // deMim
  double data = 0;      // seconds since 1970
  int64_t tipo = -1;
  std::optional<std::string> texto;
  std::optional<std::string> autor;
  std::optional<MidiaDaMensagem> midia;
};

struct PaginaDeMensagens {
  std::vector<MensagemDoWhatsapp> linhas;
  std::optional<int64_t> proximo;
};

struct LidTelefone {
  std::string lid;
  std::string pn;
};

struct FotoDePerfil {
  std::string telefone;
  std::string caminho;
  std::optional<double> conferida_em;  // conferidaEm
};

struct LigacaoDoWhatsapp {
  std::string call_id;  // callId
  std::string telefone;
  double em = 0;
  double duracao = 0;
  bool video = false;
  bool entrada = false;
  std::string desfecho;
  bool chave_reserva = false;  // chaveReserva
};

// ---- Phone data ----

struct MensagemSms {
  std::string guid;
  std::string telefone;
  std::string texto;
  double em = 0;
  bool de_mim = false;  // deMim
  std::optional<std::string> linha;
};

struct Nota {
  std::string chave;
  std::string titulo;
  std::string texto;
  std::optional<double> em;
  std::vector<std::string> telefones;
  std::vector<std::string> emails;
};

struct Contato {
  std::string telefone;
  std::string nome;
  std::optional<std::string> email;
  std::optional<double> aniversario;
  std::optional<std::string> cargo;
};

struct ItemDaAgenda {
  std::string tipo;  // "task" or "meeting"
  std::string chave;
  std::string titulo;
  std::optional<double> inicio;
  std::optional<double> fim;
  std::optional<double> prazo;
  bool dia_inteiro = false;  // diaInteiro
  bool concluida = false;
  std::optional<double> concluida_em;  // concluidaEm
  std::optional<std::string> local;
  std::optional<std::string> notas;
  std::vector<std::string> telefones;
  std::vector<std::string> emails;
};

// ---- Photos ----

struct Album {
  std::string uuid;
  std::string titulo;
  int64_t fotos = 0;
};

struct AlbunsDoAparelho {
  std::optional<std::string> aparelho;
  std::vector<Album> albuns;
};

struct FotoDoAlbum {
  std::string caminho;
  std::string nome;
  std::optional<double> criada;
  bool video = false;
};

// ---- Writers ----

Json para_json(const AparelhoConectado& r);
Json para_json(const EstadoDoCelular& r);
Json para_json(const EventoDoAparelho& r);
Json para_json(const ProgressoDoBackup& r);
Json para_json(const ItemDoInventario& r);
Json para_json(const ResumoDoWhatsapp& r);
Json para_json(const MidiaDaMensagem& r);
Json para_json(const MensagemDoWhatsapp& r);
Json para_json(const PaginaDeMensagens& r);
Json para_json(const LidTelefone& r);
Json para_json(const FotoDePerfil& r);
Json para_json(const LigacaoDoWhatsapp& r);
Json para_json(const MensagemSms& r);
Json para_json(const Nota& r);
Json para_json(const Contato& r);
Json para_json(const ItemDaAgenda& r);
Json para_json(const Album& r);
Json para_json(const AlbunsDoAparelho& r);
Json para_json(const FotoDoAlbum& r);

// A list of records as a JSON array, in the given order ([] when empty).
template <class R>
Json para_json(const std::vector<R>& lista) {
  Json a = Json::array();
  for (const auto& r : lista) a.push_back(para_json(r));
  return a;
}

// Compact JSON text of any record or list of records.
template <class R>
std::string serializar(const R& r) {
  return json_dump(para_json(r));
}

// The four whole answers; they cannot fail in practice, the Result keeps the callers' contract.
Result<std::string> serializar_estado_do_celular(EstadoDoCelular r);
Result<std::string> serializar_pagina_de_mensagens(PaginaDeMensagens r);
Result<std::string> serializar_albuns_do_aparelho(AlbunsDoAparelho r);
Result<std::string> serializar_progresso_do_backup(ProgressoDoBackup r);

}  // namespace zeva::celular
