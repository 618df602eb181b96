#include "celular/registros.hpp"

namespace zeva::celular {

namespace {

Json textos(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class... Ts>
struct Sobrecarga : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Sobrecarga(Ts...) -> Sobrecarga<Ts...>;

}  // namespace

Json para_json(const AparelhoConectado& r) {
  Json j = Json::object();
  j["udid"] = r.udid;
  j["peloCabo"] = r.pelo_cabo;
  return j;
}

Json para_json(const EstadoDoCelular& r) {
  Json j = Json::object();
  j["servicoApple"] = r.servico_apple;
  j["aparelhos"] = para_json(r.aparelhos);
  return j;
}

Json para_json(const EventoDoAparelho& r) {
  Json j = Json::object();
  j["chegou"] = r.chegou;
  j["peloCabo"] = r.pelo_cabo;
  return j;
}

Json para_json(const ProgressoDoBackup& r) {
  return std::visit(Sobrecarga{
                        [](const EtapaDoBackup& e) {
                          Json j = Json::object();
                          j["tipo"] = "etapa";
                          j["etapa"] = e.etapa;
                          return j;
                        },
                        [](const ProgressoDeArquivos& p) {
                          Json j = Json::object();
                          j["tipo"] = "progresso";
                          j["porcento"] = json_number(p.porcento);
                          j["arquivos"] = p.arquivos;
                          return j;
                        },
                        [](const TamanhoDoAparelho& t) {
                          Json j = Json::object();
                          j["tipo"] = "tamanho";
                          j["ocupado"] = t.ocupado;
                          j["total"] = t.total;
                          return j;
                        },
                    },
                    r);
}

Json para_json(const ItemDoInventario& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["itens"] = r.itens;
  return j;
}

Json para_json(const ResumoDoWhatsapp& r) {
  Json j = Json::object();
  j["app"] = r.app;
  j["dono"] = json_opt(r.dono);
  j["conversas"] = r.conversas;
  j["mensagens"] = r.mensagens;
  j["midiasNoAparelho"] = r.midias_no_aparelho;
  return j;
}

Json para_json(const MidiaDaMensagem& r) {
  Json j = Json::object();
  j["sha256"] = json_opt(r.sha256);
  j["tamanho"] = json_opt(r.tamanho);
  j["original"] = json_opt(r.original);
  j["caminho"] = json_opt(r.caminho);
  j["titulo"] = json_opt(r.titulo);
  j["duracao"] = json_number(r.duracao);
  j["latitude"] = json_number(r.latitude);
  j["longitude"] = json_number(r.longitude);
  j["vcardNome"] = json_opt(r.vcard_nome);
  j["vcard"] = json_opt(r.vcard);
  return j;
}

Json para_json(const MensagemDoWhatsapp& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["chat"] = r.chat;
  j["deMim"] = r.de_mim;
  j["data"] = json_number(r.data);
  j["tipo"] = r.tipo;
  j["texto"] = json_opt(r.texto);
  j["autor"] = json_opt(r.autor);
  j["midia"] = r.midia ? para_json(*r.midia) : Json(nullptr);
  return j;
}

Json para_json(const PaginaDeMensagens& r) {
  Json j = Json::object();
  j["linhas"] = para_json(r.linhas);
  j["proximo"] = json_opt(r.proximo);
  return j;
}

Json para_json(const LidTelefone& r) {
  Json j = Json::object();
  j["lid"] = r.lid;
  j["pn"] = r.pn;
  return j;
}

Json para_json(const FotoDePerfil& r) {
  Json j = Json::object();
  j["telefone"] = r.telefone;
  j["caminho"] = r.caminho;
  j["conferidaEm"] = json_number(r.conferida_em);
  return j;
}

Json para_json(const LigacaoDoWhatsapp& r) {
  Json j = Json::object();
  j["callId"] = r.call_id;
  j["telefone"] = r.telefone;
  j["em"] = json_number(r.em);
  j["duracao"] = json_number(r.duracao);
  j["video"] = r.video;
  j["entrada"] = r.entrada;
  j["desfecho"] = r.desfecho;
  j["chaveReserva"] = r.chave_reserva;
  return j;
}

Json para_json(const MensagemSms& r) {
  Json j = Json::object();
  j["guid"] = r.guid;
  j["telefone"] = r.telefone;
  j["texto"] = r.texto;
  j["em"] = json_number(r.em);
  j["deMim"] = r.de_mim;
  j["linha"] = json_opt(r.linha);
  return j;
}

Json para_json(const Nota& r) {
  Json j = Json::object();
  j["chave"] = r.chave;
  j["titulo"] = r.titulo;
  j["texto"] = r.texto;
  j["em"] = json_number(r.em);
  j["telefones"] = textos(r.telefones);
  j["emails"] = textos(r.emails);
  return j;
}

Json para_json(const Contato& r) {
  Json j = Json::object();
  j["telefone"] = r.telefone;
  j["nome"] = r.nome;
  j["email"] = json_opt(r.email);
  j["aniversario"] = json_number(r.aniversario);
  j["cargo"] = json_opt(r.cargo);
  return j;
}

Json para_json(const ItemDaAgenda& r) {
  Json j = Json::object();
  j["tipo"] = r.tipo;
  j["chave"] = r.chave;
  j["titulo"] = r.titulo;
  j["inicio"] = json_number(r.inicio);
  j["fim"] = json_number(r.fim);
  j["prazo"] = json_number(r.prazo);
  j["diaInteiro"] = r.dia_inteiro;
  j["concluida"] = r.concluida;
  j["concluidaEm"] = json_number(r.concluida_em);
  j["local"] = json_opt(r.local);
  j["notas"] = json_opt(r.notas);
  j["telefones"] = textos(r.telefones);
  j["emails"] = textos(r.emails);
  return j;
}

Json para_json(const Album& r) {
  Json j = Json::object();
  j["uuid"] = r.uuid;
  j["titulo"] = r.titulo;
  j["fotos"] = r.fotos;
  return j;
}

Json para_json(const AlbunsDoAparelho& r) {
  Json j = Json::object();
  j["aparelho"] = json_opt(r.aparelho);
  j["albuns"] = para_json(r.albuns);
  return j;
}

Json para_json(const FotoDoAlbum& r) {
  Json j = Json::object();
  j["caminho"] = r.caminho;
  j["nome"] = r.nome;
  j["criada"] = json_number(r.criada);
  j["video"] = r.video;
  return j;
}

Result<std::string> serializar_estado_do_celular(EstadoDoCelular r) { return serializar(r); }
Result<std::string> serializar_pagina_de_mensagens(PaginaDeMensagens r) { return serializar(r); }
Result<std::string> serializar_albuns_do_aparelho(AlbunsDoAparelho r) { return serializar(r); }
Result<std::string> serializar_progresso_do_backup(ProgressoDoBackup r) { return serializar(r); }

}  // namespace zeva::celular
