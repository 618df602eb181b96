/*
 * Keeps the ffmpeg recipe as a JSON text in the program, reads one profile of it into a Receita,
 * and turns that Receita, an encoder name and two paths into an argument list. ler_receita parses
 * the text while a Trilha watches, noting where each value ends and refusing repeated keys.
 * Leitura then walks the parsed tree and asks the Trilha for the place of a wrong type or a
 * missing key. The two must spell paths alike for that lookup to work, so both build them with
 * filho. The markers are checked only later, in argumentos_da_copia, before it fills them.
 */
#include "cftv/receita_da_copia_leve.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/json.hpp"

namespace zeva::cftv {

// Adjacent literals join into one text, so a source line without \r\n at its end continues the
// same JSON line; line and column in error messages follow the joined text. In `revisao` the
// height is made even and capped: a source 721 high gives trunc(721/2)*2 = 720, and one 2160 high
// gives 1080. The `?` in `0:a:0?` lets a source without sound through, and the key frame
// expression forces one every 2 seconds. The height limit stands both in alturaMaxima and in the
// filter, and the code here compares neither, so change them together.
const std::string_view RECEITA_DA_COPIA_LEVE =
    "{\r\n"
    "  \"_leia\": \"Receitas do ffmpeg para cópias leves. 'revisao': a cópia de revisão de uma versão "
        "entregue, que todo navegador toca (o programa de mesa só roda este perfil). 'loja': a cópia de "
        "vitrine em 720p, para outros consumidores deste documento. Regras: os marcadores são sempre um "
        "elemento inteiro de 'argumentos': {entrada} logo depois de -i, uma vez; {saida} como último "
        "elemento; {codificador}, uma vez, trocado pela lista inteira do codificador em uso. Nenhum outro "
        "elemento tem chaves, e as listas dos codificadores não têm marcador nem chave. O programa só "
        "acrescenta opções suas, e só logo antes do -i de {entrada}. Em cada perfil, alturaMaxima é o limite "
        "de altura do filtro de escala e tetoDeBitrate é o -maxrate da lista de libx264. Mudar esta receita "
        "muda as cópias: confira as duas regras de cima antes de publicar, porque o programa só as testa "
        "quando faz uma cópia.\",\r\n"
    "  \"versao\": 2,\r\n"
    "  \"perfis\": {\r\n"
    "    \"revisao\": {\r\n"
    "      \"alturaMaxima\": 1080,\r\n"
    "      \"tetoDeBitrate\": 8000000,\r\n"
    "      \"mime\": \"video/mp4\",\r\n"
    "      \"extensao\": \"mp4\",\r\n"
    "      \"codificadorPadrao\": \"libx264\",\r\n"
    "      \"argumentos\": [\r\n"
    "        \"-hide_banner\", \"-nostdin\", \"-nostats\", \"-loglevel\", \"error\", \"-y\",\r\n"
    "        \"-i\", \"{entrada}\",\r\n"
    "        \"-map\", \"0:v:0\", \"-map\", \"0:a:0?\",\r\n"
    "        \"-vf\", \"scale=-2:'min(1080,trunc(ih/2)*2)',format=yuv420p\",\r\n"
    "        \"{codificador}\",\r\n"
    "        \"-force_key_frames\", \"expr:gte(t,n_forced*2)\",\r\n"
    "        \"-c:a\", \"aac\", \"-b:a\", \"160k\", \"-ac\", \"2\", \"-ar\", \"48000\",\r\n"
    "        \"-movflags\", \"+faststart\",\r\n"
    "        \"{saida}\"\r\n"
    "      ],\r\n"
    "      \"codificadores\": {\r\n"
    "        \"libx264\": [\"-c:v\", \"libx264\", \"-preset\", \"medium\", \"-crf\", \"22\", "
        "\"-maxrate\", \"8M\", \"-bufsize\", \"16M\", \"-profile:v\", \"high\", \"-pix_fmt\", "
        "\"yuv420p\"],\r\n"
    "        \"h264_nvenc\": [\"-c:v\", \"h264_nvenc\", \"-preset\", \"p5\", \"-rc\", \"vbr\", \"-cq\", "
        "\"23\", \"-b:v\", \"0\", \"-maxrate\", \"8M\", \"-bufsize\", \"16M\", \"-profile:v\", \"high\", "
        "\"-forced-idr\", \"1\"],\r\n"
    "        \"h264_qsv\": [\"-c:v\", \"h264_qsv\", \"-preset\", \"medium\", \"-global_quality\", "
        "\"23\", \"-profile:v\", \"high\"],\r\n"
    "        \"h264_amf\": [\"-c:v\", \"h264_amf\", \"-quality\", \"balanced\", \"-rc\", \"vbr_peak\", "
        "\"-b:v\", \"6M\", \"-maxrate\", \"8M\", \"-bufsize\", \"16M\", \"-profile:v\", \"high\"]\r\n"
    "      }\r\n"
    "    },\r\n"
    "    \"loja\": {\r\n"
    "      \"alturaMaxima\": 720,\r\n"
    "      \"tetoDeBitrate\": 2500000,\r\n"
    "      \"mime\": \"video/mp4\",\r\n"
    "      \"extensao\": \"mp4\",\r\n"
    "      \"codificadorPadrao\": \"libx264\",\r\n"
    "      \"argumentos\": [\r\n"
    "        \"-y\", \"-i\", \"{entrada}\",\r\n"
    "        \"-vf\", \"scale=-2:720\",\r\n"
    "        \"{codificador}\",\r\n"
    "        \"-c:a\", \"aac\", \"-b:a\", \"128k\",\r\n"
    "        \"-movflags\", \"+faststart\",\r\n"
    "        \"{saida}\"\r\n"
    "      ],\r\n"
    "      \"codificadores\": {\r\n"
    "        \"libx264\": [\"-c:v\", \"libx264\", \"-preset\", \"fast\", \"-crf\", \"23\", \"-maxrate\", "
        "\"2500k\", \"-bufsize\", \"5000k\", \"-profile:v\", \"main\", \"-level\", \"4.0\", \"-pix_fmt\", "
        "\"yuv420p\"]\r\n"
    "      }\r\n"
    "    }\r\n"
    "  }\r\n"
    "}\r\n";

namespace {

// A fault of the document: the reader's message and how many characters the parser had read when
// the fault was found (or, for a value, where the value ends).
struct Falha {
  std::string mensagem;
  size_t lidos;
};

// Paths of values inside the document: keys and array positions joined by a separator that no key
// of the recipe holds.
constexpr char kSep = '\x1f';
// Trilha calls this while parsing and Leitura while reading. If the two joined a path differently,
// the lookup in fim would miss and the error would point to the end of the text.
std::string filho(const std::string& pai, std::string_view chave) { return pai + kSep + std::string(chave); }

// These four are built at start-up in the order written, each from an earlier one, so the order of
// the definitions must stay.
const std::string kRaiz;
const std::string kPerfis = filho(kRaiz, "perfis");
const std::string kRevisao = filho(kPerfis, "revisao");
const std::string kCodificadores = filho(kRevisao, "codificadores");

// The keys the program reads: one given twice in its object is refused. Every other key (the
// `loja` profile, the note, the profile's figures) is only required to hold JSON.
bool chave_lida(const std::string& objeto, const std::string& chave) {
  if (objeto == kRaiz) return chave == "perfis";
  if (objeto == kPerfis) return chave == "revisao";
  if (objeto == kRevisao) return chave == "argumentos" || chave == "codificadores" || chave == "extensao" || chave == "mime";
  // Under `codificadores` each key is an encoder name that the program reads, so a repeat of any
  // of them is refused. Under `perfis`, by contrast, `loja` given twice passes.
  return objeto == kCodificadores;
}

bool caractere_de_numero(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// Follows the parse: where each value ends, and the keys of the objects the program reads.
class Trilha {
 public:
  // Only a view is kept: the text must outlive this object, because both the parse and the later
  // calls of fim look at it.
  explicit Trilha(std::string_view texto) : texto_(texto) {}

  // Called for each parse event. A returned message refuses the document at that point; nullopt
  // lets the parse go on.
  std::optional<std::string> operator()(JsonEvent evento, const Json& valor, size_t lidos) {
    switch (evento) {
      case JsonEvent::object_start:
      case JsonEvent::array_start: {
        Quadro q;
        q.objeto = evento == JsonEvent::object_start;
        // The path is taken before the push, while the top of the stack is still the parent that
        // knows the key or index of this container.
        q.caminho = proximo();
        pilha_.push_back(std::move(q));
        break;
      }
      case JsonEvent::key: {
        auto& q = pilha_.back();
        q.chave = valor.get<std::string>();
        // The set is filled only for keys the program reads, as the left side is tested first;
        // other repeats go unnoticed.
        if (chave_lida(q.caminho, q.chave) && !q.chaves.insert(q.chave).second)
          return fmt::format("duplicate field `{}`", q.chave);
        break;
      }
      case JsonEvent::object_end:
      case JsonEvent::array_end: {
        // The path is moved out before the pop destroys its frame, and terminou runs after the pop
        // so that it advances the index of the parent and not of the container just closed.
        std::string caminho = std::move(pilha_.back().caminho);
        pilha_.pop_back();
        terminou(caminho, lidos);
        break;
      }
      case JsonEvent::value: {
        // The parser reads one character past a number before it knows the number has ended.
        size_t fim = lidos;
        // Steps back over what follows the number: for `1080,` the count includes the comma, which
        // is not a number character, so the end moves back by one to just after the 0.
        if (valor.is_number())
          while (fim > 0 && !caractere_de_numero(texto_[fim - 1])) --fim;
        terminou(proximo(), fim);
        break;
      }
    }
    return std::nullopt;
  }

  // Where the value at this path ends (the end of the text when the parse did not record it).
  size_t fim(const std::string& caminho) const {
    auto it = fins_.find(caminho);
    return it == fins_.end() ? texto_.size() : it->second;
  }

 private:
  // One object or array still open. The stack of these is the way from the root to the point the
  // parse has reached.
  struct Quadro {
    bool objeto = false;
    std::string caminho;
    std::string chave;  // the key whose value comes next
    size_t indice = 0;  // the position of the next element
    std::set<std::string> chaves;
  };

  // The path of the value about to start or just read: the root when nothing is open, else the
  // parent's path plus the pending key or the element's index. The third element of `argumentos`
  // ends in "2".
  std::string proximo() const {
    if (pilha_.empty()) return kRaiz;
    const auto& q = pilha_.back();
    return filho(q.caminho, q.objeto ? q.chave : std::to_string(q.indice));
  }
  // Closes a value at any depth. Only an array parent counts on; in an object the next key event
  // sets the name. For a repeated key that is not refused, the later end overwrites the earlier
  // one.
  void terminou(const std::string& caminho, size_t fim) {
    fins_[caminho] = fim;
    if (!pilha_.empty() && !pilha_.back().objeto) ++pilha_.back().indice;
  }

  std::string_view texto_;
  std::vector<Quadro> pilha_;
  std::map<std::string, size_t> fins_;
};

std::string com_lugar(std::string_view texto, const Falha& f) {
  // The count is cut to the length of the text, so the loop below cannot run past it.
  const size_t lidos = std::min(f.lidos, texto.size());
  size_t linha = 1, inicio = 0;
  for (size_t i = 0; i < lidos; ++i)
    if (texto[i] == '\n') {
      ++linha;
      inicio = i + 1;
    }
  // The column is the number of bytes read since the last line feed, so a CR counts and an
  // accented letter in UTF-8 counts more than once. For "{\n}" with 3 bytes read, the line is 2
  // and the column 3 - 2 = 1.
  return fmt::format("{} at line {} column {}", f.mensagem, linha, lidos - inicio);
}

// The parser's own words for a syntax fault, without its prefix and place ("[json.exception...]
// parse error at line 1, column 2: syntax error while parsing value - ...").
std::string mensagem_do_parser(const std::string& what) {
  // The search for ": " starts at "column " so that an earlier colon cannot cut the text in the
  // wrong place. Without a place, only the bracketed prefix is dropped; a message with neither
  // comes back whole.
  const size_t coluna = what.find("column ");
  if (coluna != std::string::npos) {
    const size_t dois_pontos = what.find(": ", coluna);
    if (dois_pontos != std::string::npos) return what.substr(dois_pontos + 2);
  }
  if (what.starts_with("[json.exception.")) {
    const size_t fim = what.find("] ");
    if (fim != std::string::npos) return what.substr(fim + 2);
  }
  return what;
}

// The place is where the offending value ends, not where it starts, which is why the value's path
// is needed as well as the value.
Falha tipo_errado(const Trilha& t, const std::string& caminho, const Json& v, std::string_view esperado) {
  return Falha{fmt::format("invalid type: {}, expected {}", json_describe(v), esperado), t.fim(caminho)};
}

// Reads the document into the profile, in the document's order of keys, as a strict reader of the
// records would: a wrong type where it is met, a missing key at the end of its object.
class Leitura {
 public:
  // Keeps a reference: the Trilha must have watched the whole parse of the same document and must
  // outlive this reader.
  explicit Leitura(const Trilha& t) : t_(t) {}

  // Goes down one level at a time, so a fault in an outer object is reported before anything
  // inside it is looked at.
  Result<Receita, Falha> arquivo(const Json& raiz) {
    const Json* perfis = TRY(objeto(raiz, kRaiz, "struct ArquivoDaReceita", "perfis"));
    const Json* revisao = TRY(objeto(*perfis, kPerfis, "struct PerfisDaReceita", "revisao"));
    return receita(*revisao);
  }

 private:
  // The value of the one key this object must have, after checking that it is an object.
  Result<const Json*, Falha> objeto(const Json& v, const std::string& caminho, std::string_view nome, std::string_view chave) {
    if (!v.is_object()) return unexpected(tipo_errado(t_, caminho, v, nome));
    auto it = v.find(std::string(chave));
    if (it == v.end()) return unexpected(Falha{fmt::format("missing field `{}`", chave), t_.fim(caminho)});
    // Points into the parsed tree, so it is valid only while that tree lives; ler_receita keeps
    // the tree in `raiz` until the reading is done.
    return &*it;
  }

  Result<std::vector<std::string>, Falha> textos(const Json& v, const std::string& caminho) {
    if (!v.is_array()) return unexpected(tipo_errado(t_, caminho, v, "a sequence"));
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) {
      // The first element that is not a string refuses the whole list, and the message points to
      // that element: in ["-y", 5] it is the path ending in "1".
      if (!v[i].is_string()) return unexpected(tipo_errado(t_, filho(caminho, std::to_string(i)), v[i], "a string"));
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }

  Result<std::optional<std::string>, Falha> texto_opcional(const Json& v, const std::string& caminho) {
    // A null counts as an absent key, and the copy then gets the default. Another type, such as a
    // number, refuses the recipe although the key is optional.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return unexpected(tipo_errado(t_, caminho, v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
  }

  Result<Receita, Falha> receita(const Json& v) {
    if (!v.is_object()) return unexpected(tipo_errado(t_, kRevisao, v, "struct Receita"));
    Receita r;
    // The flags tell an absent key from an empty one: `"argumentos": []` passes here and is
    // refused later, when argumentos_da_copia finds no markers.
    bool tem_argumentos = false, tem_codificadores = false;
    for (const auto& [chave, valor] : v.items()) {
      const std::string caminho = filho(kRevisao, chave);
      if (chave == "argumentos") {
        r.argumentos = TRY(textos(valor, caminho));
        tem_argumentos = true;
      } else if (chave == "codificadores") {
        if (!valor.is_object()) return unexpected(tipo_errado(t_, caminho, valor, "a map"));
        for (const auto& [nome, lista] : valor.items()) r.codificadores[nome] = TRY(textos(lista, filho(caminho, nome)));
        tem_codificadores = true;
      } else if (chave == "extensao") {
        r.extensao = TRY(texto_opcional(valor, caminho));
      } else if (chave == "mime") {
        r.mime = TRY(texto_opcional(valor, caminho));
      }
    }
    // A missing key is placed at the end of `revisao`, just past its closing brace. When both are
    // missing, `argumentos` is the one named.
    if (!tem_argumentos) return unexpected(Falha{"missing field `argumentos`", t_.fim(kRevisao)});
    if (!tem_codificadores) return unexpected(Falha{"missing field `codificadores`", t_.fim(kRevisao)});
    return r;
  }

  const Trilha& t_;
};

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of
// accented letters fail.
bool alfanumerico(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kEntrada = "{entrada}";
constexpr std::string_view kSaida = "{saida}";
constexpr std::string_view kCodificador = "{codificador}";

// Either brace alone is enough, so a marker that is misspelt, unclosed or glued to other text is
// caught as well.
bool tem_chave(std::string_view s) { return s.find_first_of("{}") != std::string_view::npos; }

Result<void> conferir_caminho(std::string_view caminho, std::string_view qual) {
  // ffmpeg would take a path that starts with '-' for an option. The path goes in as an argument
  // of its own, so spaces and quotes in it need no treatment.
  if (caminho.empty() || caminho.front() == '-') return fail(fmt::format("caminho de {} inválido", qual));
  return {};
}

}  // namespace

// The name must match exactly. The pointer leads into this Receita and ends with it, or with a
// change to its map.
const std::vector<std::string>* Receita::lista_do_codificador(std::string_view nome) const {
  auto it = codificadores.find(std::string(nome));
  return it == codificadores.end() ? nullptr : &it->second;
}

Result<Receita> ler_receita(std::string_view texto) {
  Trilha trilha(texto);
  auto falhou = [&](const Falha& f) { return fail(fmt::format("a receita da cópia leve não abriu: {}", com_lugar(texto, f))); };
  // Passed by reference so that the ends are recorded in this very object, which Leitura reads
  // next; a copy would leave it empty.
  auto raiz = json_parse_watched(texto, std::ref(trilha));
  if (!raiz) return falhou(Falha{mensagem_do_parser(raiz.error().message), raiz.error().offset});
  auto r = Leitura(trilha).arquivo(*raiz);
  if (!r) return falhou(r.error());
  return std::move(r).value();
}

std::string mime_da_copia(const Receita& receita) {
  // A type outside video, such as "audio/mp4", is replaced silently and does not fail the copy.
  if (receita.mime && receita.mime->size() >= 6 && receita.mime->starts_with("video/")) return *receita.mime;
  return "video/mp4";
}

std::string extensao_da_copia(const Receita& receita) {
  const auto& e = receita.extensao;
  // Dots and slashes fail the character test, so the value cannot add a path step to a file name:
  // ".mp4" and "a/b" both become "mp4", while "MOV" stays as it is.
  if (e && !e->empty() && e->size() <= 5 && std::all_of(e->begin(), e->end(), alfanumerico)) return *e;
  return "mp4";
}

Result<std::vector<std::string>> argumentos_da_copia(const Receita& receita, std::string_view codificador,
                                                     std::string_view entrada, std::string_view saida) {
  const auto& args = receita.argumentos;
  for (const auto& a : args)
    if (tem_chave(a) && a != kEntrada && a != kSaida && a != kCodificador)
      return fail(fmt::format("marcador desconhecido na receita: {}", a));
  // Counts whole elements. Once this holds, the list is not empty and each marker has one
  // position, which the find and the back() below rely on.
  auto uma_vez = [&](std::string_view m) { return std::count(args.begin(), args.end(), m) == 1; };
  if (!uma_vez(kEntrada) || !uma_vez(kSaida) || !uma_vez(kCodificador))
    return fail("a receita precisa de {entrada}, {saida} e {codificador}, uma vez cada");
  const size_t i_entrada = static_cast<size_t>(std::find(args.begin(), args.end(), kEntrada) - args.begin());
  // The index is tested for 0 first, since there would be no element before it to compare.
  if (i_entrada == 0 || args[i_entrada - 1] != "-i") return fail("{entrada} vem logo depois de -i");
  if (args.back() != kSaida) return fail("{saida} é o último argumento");
  const auto* lista = receita.lista_do_codificador(codificador);
  if (!lista) return fail(fmt::format("a receita não tem o codificador {}", codificador));
  // The encoder's list is copied in as it stands and not searched for markers, so one inside it
  // would reach ffmpeg unfilled.
  if (std::any_of(lista->begin(), lista->end(), [](const std::string& a) { return tem_chave(a); }))
    return fail(fmt::format("marcador na lista do codificador {}", codificador));
  TRY_VOID(conferir_caminho(entrada, "entrada"));
  TRY_VOID(conferir_caminho(saida, "saída"));

  std::vector<std::string> out;
  // An upper bound: the encoder marker itself disappears. For `revisao` with libx264 the list has
  // 28 elements and the encoder 14, giving 28 - 1 + 14 + 2 = 43 arguments in a reserve of 44.
  out.reserve(args.size() + lista->size() + 2);
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Matches by position, so only the "-i" of the source gets the progress options, which must
    // come before it. In `revisao`, {entrada} is at index 7, so the "-i" at index 6 becomes three
    // elements and the source lands at index 9.
    if (i + 1 == i_entrada) {
      out.insert(out.end(), {"-progress", "pipe:1", "-i"});
    } else if (a == kEntrada) {
      // Inserted text is not looked at again, so a path that happens to contain "{saida}" stays
      // literal.
      out.emplace_back(entrada);
    } else if (a == kCodificador) {
      out.insert(out.end(), lista->begin(), lista->end());
    } else if (a == kSaida) {
      out.emplace_back(saida);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace zeva::cftv
