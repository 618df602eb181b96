// The records the phone commands give the page, each declared once with its field table: the core's
// `json_text` (as `to_json` would) writes the keys in the table's order, every key always, absent
// values and reals that are not finite as null, compact text. Texts go out as UTF-8 (an invalid
// sequence, which the readers never let through, would be replaced rather than fail).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace zeva::celular {

// ---- Device ----

struct AparelhoConectado {
  // The key by which estado_do_celular merges entries, so it is unique within one answer.
  std::string udid;
  // Describes the phone, not one connection: a single entry by cable is enough to make it true.
  bool pelo_cabo = false;  // peloCabo
};

// The default value is itself a valid answer: estado_do_celular returns it untouched when the
// service cannot be reached.
struct EstadoDoCelular {
  // Set only after the listing has succeeded, so true with an empty list means that the service
  // answered and saw no phone.
  bool servico_apple = false;  // servicoApple
  std::vector<AparelhoConectado> aparelhos;
};

// Carries no udid, so the page learns that something changed but not which phone it was;
// celular_estado gives the phones present now.
struct EventoDoAparelho {
  // True for an attach; any other kind of event the watch passes on gives false.
  bool chegou = false;
  bool pelo_cabo = false;  // always false when a phone left
};

// ---- Backup ----

// Messages on the backup channel, told apart by `tipo` (written first).
struct EtapaDoBackup {
  // The same word serves as kind and as key: {"tipo":"etapa","etapa":"..."}.
  std::string etapa;
};
// Goes out as, for example, {"tipo":"progresso","porcento":12.5,"arquivos":340}.
struct ProgressoDeArquivos {
  double porcento = 0;  // null when not finite
  uint64_t arquivos = 0;
};
// Two raw amounts and no percentage; whoever shows one has to allow for `total` being 0, its
// default.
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
  // Without a value the key still goes out, as null, which keeps it apart from an empty text.
  std::optional<std::string> dono;
  // The three counts start at 0 and are not optional, so the page cannot tell a count that was
  // never filled in from a true zero.
  int64_t conversas = 0;
  int64_t mensagens = 0;
  int64_t midias_no_aparelho = 0;  // midiasNoAparelho
};

// Each field can be missing on its own, and a reader fills in what it has. An object with nothing
// set still goes out with all ten keys, each null.
struct MidiaDaMensagem {
  std::optional<std::string> sha256;
  std::optional<int64_t> tamanho;
  std::optional<int64_t> original;
  std::optional<std::string> caminho;
  std::optional<std::string> titulo;
  std::optional<double> duracao;
  // Latitude and longitude are separate optionals, so a user of the record must check both;
  // nothing here ties one to the other.
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> vcard_nome;  // vcardNome
  std::optional<std::string> vcard;
};

// One message as the page gets it. Texts that may be missing are optional, while `id` and `chat`
// are plain, so an unset one would go out as "" and not as null.
struct MensagemDoWhatsapp {
  std::string id;
  std::string chat;
  bool de_mim = false;  // deMim
  double data = 0;      // seconds since 1970
  // Starts at -1 so that a type nobody set does not look like type 0.
  int64_t tipo = -1;
  std::optional<std::string> texto;
  std::optional<std::string> autor;
  // Held by value, so a message owns its media part. A message without one goes out as a single
  // null instead of an object full of nulls.
  std::optional<MidiaDaMensagem> midia;
};

struct PaginaDeMensagens {
  std::vector<MensagemDoWhatsapp> linhas;
  // Has the same signed 64-bit type that celular_whatsapp_linhas reads as `depoisDe`, and goes out
  // as null when unset.
  std::optional<int64_t> proximo;
};

// Both sides are plain texts: a missing one would go out as "", so a pair makes sense only when
// the reader has both.
struct LidTelefone {
  std::string lid;
  std::string pn;
};

struct FotoDePerfil {
  std::string telefone;
  std::string caminho;
  // Optional so that no time at all (null) stays distinct from the time 0.
  std::optional<double> conferida_em;  // conferidaEm
};

// Nothing in a call is optional. A value the reader does not set goes out as "", 0 or false, and
// the page cannot see that it was missing.
struct LigacaoDoWhatsapp {
  std::string call_id;  // callId
  std::string telefone;
  // Though not optional, this and `duracao` can still reach the page as null, when the number is
  // not finite.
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
  // The only field of a text message that may be absent; the others always have a value, if only
  // their default.
  std::optional<std::string> linha;
};

// The texts are owned copies, so a note stays valid after the source it was read from is closed.
struct Nota {
  std::string chave;
  std::string titulo;
  std::string texto;
  std::optional<double> em;
  // A note without phones or addresses gives empty lists, [] and not null, so the page can loop
  // over both without a check.
  std::vector<std::string> telefones;
  std::vector<std::string> emails;
};

// Only `telefone` and `nome` are always texts; the rest goes out as null when the contact lacks
// it.
struct Contato {
  std::string telefone;
  std::string nome;
  std::optional<std::string> email;
  // Kept as an optional real because 0 is a number like any other and could not stand for a
  // missing birthday.
  std::optional<double> aniversario;
  std::optional<std::string> cargo;
};

// One shape serves tasks and meetings, with `tipo` telling them apart. All thirteen keys go out
// for either kind, so a time that does not apply is null and not left out.
struct ItemDaAgenda {
  std::string tipo;  // "task" or "meeting"
  std::string chave;
  std::string titulo;
  std::optional<double> inicio;
  std::optional<double> fim;
  std::optional<double> prazo;
  bool dia_inteiro = false;  // diaInteiro
  // Independent of `concluida_em`: the record does not keep the two in step, so a reader must set
  // both, and the page may meet true with a null time.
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

// The albums come in one object with `aparelho` beside them, so the answer is not a bare list, and
// an empty `albuns` can still go with a device text.
struct AlbunsDoAparelho {
  std::optional<std::string> aparelho;
  std::vector<Album> albuns;
};

struct FotoDoAlbum {
  std::string caminho;
  std::string nome;
  // Null when no creation time is known; a user that sorts by it has to place those photos itself.
  std::optional<double> criada;
  bool video = false;
};

// ---- Field tables ----

constexpr auto record_fields(std::type_identity<AparelhoConectado>) {
  // The type_identity argument only picks the overload, so no record has to be built to find its
  // table. It also makes argument-dependent lookup search the record's namespace, which is why the
  // tables stand beside the records. The key is written out because it may differ from the member,
  // as peloCabo does from pelo_cabo.
  return std::tuple{field("udid", &AparelhoConectado::udid), field("peloCabo", &AparelhoConectado::pelo_cabo)};
}
constexpr auto record_fields(std::type_identity<EstadoDoCelular>) {
  // The list's elements are written through the table of AparelhoConectado, so a key added there
  // shows up inside this answer too.
  return std::tuple{field("servicoApple", &EstadoDoCelular::servico_apple),
                    field("aparelhos", &EstadoDoCelular::aparelhos)};
}
constexpr auto record_fields(std::type_identity<EventoDoAparelho>) {
  // These keys are what the page receives with each event, since the watch command writes the
  // event through this table.
  return std::tuple{field("chegou", &EventoDoAparelho::chegou), field("peloCabo", &EventoDoAparelho::pelo_cabo)};
}

// The backup channel's messages say their kind first.
template <class T>
constexpr auto tipo_da_mensagem(std::string_view tipo) {
  // The record is ignored: the kind depends on the type alone and takes no room in the struct. The
  // lambda keeps only a view, so `tipo` must outlive the table; the string literals passed below
  // do.
  return computed<T>("tipo", [tipo](const T&) { return Json(std::string(tipo)); });
}
constexpr auto record_fields(std::type_identity<EtapaDoBackup>) {
  // The kind stands first because the table's order is the order of the keys; moving it would
  // change the text.
  return std::tuple{tipo_da_mensagem<EtapaDoBackup>("etapa"), field("etapa", &EtapaDoBackup::etapa)};
}
constexpr auto record_fields(std::type_identity<ProgressoDeArquivos>) {
  return std::tuple{tipo_da_mensagem<ProgressoDeArquivos>("progresso"),
                    field("porcento", &ProgressoDeArquivos::porcento),
                    field("arquivos", &ProgressoDeArquivos::arquivos)};
}
constexpr auto record_fields(std::type_identity<TamanhoDoAparelho>) {
  return std::tuple{tipo_da_mensagem<TamanhoDoAparelho>("tamanho"),
                    field("ocupado", &TamanhoDoAparelho::ocupado),
                    field("total", &TamanhoDoAparelho::total)};
}
constexpr auto record_fields(std::type_identity<ItemDoInventario>) {
  return std::tuple{field("id", &ItemDoInventario::id), field("itens", &ItemDoInventario::itens)};
}

constexpr auto record_fields(std::type_identity<ResumoDoWhatsapp>) {
  // A member missing from a table compiles without complaint and simply never reaches the page, so
  // a new field has to be added in both places.
  return std::tuple{field("app", &ResumoDoWhatsapp::app),
                    field("dono", &ResumoDoWhatsapp::dono),
                    field("conversas", &ResumoDoWhatsapp::conversas),
                    field("mensagens", &ResumoDoWhatsapp::mensagens),
                    field("midiasNoAparelho", &ResumoDoWhatsapp::midias_no_aparelho)};
}
constexpr auto record_fields(std::type_identity<MidiaDaMensagem>) {
  // Texts, integers and reals are all optional here, and each still keeps its key when empty.
  return std::tuple{field("sha256", &MidiaDaMensagem::sha256),
                    field("tamanho", &MidiaDaMensagem::tamanho),
                    field("original", &MidiaDaMensagem::original),
                    field("caminho", &MidiaDaMensagem::caminho),
                    field("titulo", &MidiaDaMensagem::titulo),
                    field("duracao", &MidiaDaMensagem::duracao),
                    field("latitude", &MidiaDaMensagem::latitude),
                    field("longitude", &MidiaDaMensagem::longitude),
                    field("vcardNome", &MidiaDaMensagem::vcard_nome),
                    field("vcard", &MidiaDaMensagem::vcard)};
}
constexpr auto record_fields(std::type_identity<MensagemDoWhatsapp>) {
  // `midia` nests the table above: an object when the message has a media part, null otherwise.
  return std::tuple{field("id", &MensagemDoWhatsapp::id),
                    field("chat", &MensagemDoWhatsapp::chat),
                    field("deMim", &MensagemDoWhatsapp::de_mim),
                    field("data", &MensagemDoWhatsapp::data),
                    field("tipo", &MensagemDoWhatsapp::tipo),
                    field("texto", &MensagemDoWhatsapp::texto),
                    field("autor", &MensagemDoWhatsapp::autor),
                    field("midia", &MensagemDoWhatsapp::midia)};
}
constexpr auto record_fields(std::type_identity<PaginaDeMensagens>) {
  // `linhas` is a list of whole messages, so a page of two messages holds two objects, each with
  // its eight keys.
  return std::tuple{field("linhas", &PaginaDeMensagens::linhas), field("proximo", &PaginaDeMensagens::proximo)};
}
constexpr auto record_fields(std::type_identity<LidTelefone>) {
  return std::tuple{field("lid", &LidTelefone::lid), field("pn", &LidTelefone::pn)};
}
constexpr auto record_fields(std::type_identity<FotoDePerfil>) {
  return std::tuple{field("telefone", &FotoDePerfil::telefone),
                    field("caminho", &FotoDePerfil::caminho),
                    field("conferidaEm", &FotoDePerfil::conferida_em)};
}
constexpr auto record_fields(std::type_identity<LigacaoDoWhatsapp>) {
  // The keys use camel case where the members use underscores: call_id goes out as callId and
  // chave_reserva as chaveReserva.
  return std::tuple{field("callId", &LigacaoDoWhatsapp::call_id),
                    field("telefone", &LigacaoDoWhatsapp::telefone),
                    field("em", &LigacaoDoWhatsapp::em),
                    field("duracao", &LigacaoDoWhatsapp::duracao),
                    field("video", &LigacaoDoWhatsapp::video),
                    field("entrada", &LigacaoDoWhatsapp::entrada),
                    field("desfecho", &LigacaoDoWhatsapp::desfecho),
                    field("chaveReserva", &LigacaoDoWhatsapp::chave_reserva)};
}

constexpr auto record_fields(std::type_identity<MensagemSms>) {
  return std::tuple{field("guid", &MensagemSms::guid),
                    field("telefone", &MensagemSms::telefone),
                    field("texto", &MensagemSms::texto),
                    field("em", &MensagemSms::em),
                    field("deMim", &MensagemSms::de_mim),
                    field("linha", &MensagemSms::linha)};
}
constexpr auto record_fields(std::type_identity<Nota>) {
  return std::tuple{field("chave", &Nota::chave),
                    field("titulo", &Nota::titulo),
                    field("texto", &Nota::texto),
                    field("em", &Nota::em),
                    field("telefones", &Nota::telefones),
                    field("emails", &Nota::emails)};
}
constexpr auto record_fields(std::type_identity<Contato>) {
  return std::tuple{field("telefone", &Contato::telefone),
                    field("nome", &Contato::nome),
                    field("email", &Contato::email),
                    field("aniversario", &Contato::aniversario),
                    field("cargo", &Contato::cargo)};
}
constexpr auto record_fields(std::type_identity<ItemDaAgenda>) {
  // The order here matches the struct, but only this list decides the order in the text;
  // reordering the members alone changes nothing for the page.
  return std::tuple{field("tipo", &ItemDaAgenda::tipo),
                    field("chave", &ItemDaAgenda::chave),
                    field("titulo", &ItemDaAgenda::titulo),
                    field("inicio", &ItemDaAgenda::inicio),
                    field("fim", &ItemDaAgenda::fim),
                    field("prazo", &ItemDaAgenda::prazo),
                    field("diaInteiro", &ItemDaAgenda::dia_inteiro),
                    field("concluida", &ItemDaAgenda::concluida),
                    field("concluidaEm", &ItemDaAgenda::concluida_em),
                    field("local", &ItemDaAgenda::local),
                    field("notas", &ItemDaAgenda::notas),
                    field("telefones", &ItemDaAgenda::telefones),
                    field("emails", &ItemDaAgenda::emails)};
}

constexpr auto record_fields(std::type_identity<Album>) {
  return std::tuple{field("uuid", &Album::uuid), field("titulo", &Album::titulo), field("fotos", &Album::fotos)};
}
constexpr auto record_fields(std::type_identity<AlbunsDoAparelho>) {
  return std::tuple{field("aparelho", &AlbunsDoAparelho::aparelho), field("albuns", &AlbunsDoAparelho::albuns)};
}
constexpr auto record_fields(std::type_identity<FotoDoAlbum>) {
  return std::tuple{field("caminho", &FotoDoAlbum::caminho),
                    field("nome", &FotoDoAlbum::nome),
                    field("criada", &FotoDoAlbum::criada),
                    field("video", &FotoDoAlbum::video)};
}

// Compact JSON text of any record, list of records or backup message.
template <class R>
std::string serializar(const R& r) {
  // json_text gives an object that wraps the text; only its string is kept. For a
  // ProgressoDoBackup, the alternative it holds decides which table is used.
  return json_text(r).text;
}

// Where a reader that hands over its records one at a time puts each, as soon as it is read: the
// reader keeps none of them (a command writes each straight into its answer's text).
template <class R>
using ParaCadaRegistro = std::function<void(R&&)>;

// The records such a reader hands over, as a list: `ler` takes the ParaCadaRegistro<R> and answers
// Result<void>.
template <class R, class F>
Result<std::vector<R>> juntar_registros(F&& ler) {
  // Records stay in the order they are handed over, and duplicates are kept.
  std::vector<R> out;
  // The callback writes to the local `out` by reference, so `ler` must make its calls before it
  // returns and must not keep the callback. If `ler` fails, its error is returned and the records
  // gathered so far are dropped.
  TRY_VOID(ler(ParaCadaRegistro<R>([&](R&& r) { out.push_back(std::move(r)); })));
  return out;
}

// The four whole answers; they cannot fail in practice, the Result keeps the callers' contract.
Result<std::string> serializar_estado_do_celular(EstadoDoCelular r);
Result<std::string> serializar_pagina_de_mensagens(PaginaDeMensagens r);
Result<std::string> serializar_albuns_do_aparelho(AlbunsDoAparelho r);
// Takes the variant, so any of the three backup messages can be passed directly and converts on
// the way in.
Result<std::string> serializar_progresso_do_backup(ProgressoDoBackup r);

}  // namespace zeva::celular
