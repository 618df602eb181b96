// The light-copy recipe: the built-in document, the reader's refusals with their place in the text,
// the media type and extension rules, and the arguments of one copy (markers checked and filled,
// the progress options added before the source's "-i").
#include <gtest/gtest.h>

#include "cftv/receita_da_copia_leve.hpp"
#include "core/json.hpp"
#include "support/hostile_json.hpp"

namespace zeva::cftv {
namespace {

// The built-in document with one edit (a JSON value replaced at a pointer, or removed), written
// back with LF line ends.
std::string editada(const std::string& ponteiro, std::optional<Json> valor) {
  // Parsing afresh on each call keeps one case's edit out of the next.
  Json doc = Json::parse(RECEITA_DA_COPIA_LEVE);
  const Json::json_pointer p(ponteiro);
  if (valor) {
    // Indexing with a pointer creates the last key when it is missing, so the same call can
    // replace `/_leia` or add `/perfis/revisao/outra`.
    doc[p] = *valor;
  } else {
    // A key is erased through its parent object: for `/perfis/loja` the parent is `/perfis` and
    // `p.back()` is `loja`. Erasing a key that is absent does nothing.
    doc[p.parent_pointer()].erase(p.back());
  }
  return doc.dump(2);
}

TEST(ReceitaDaCopiaLeve, TheBuiltInDocument) {
  EXPECT_NE(RECEITA_DA_COPIA_LEVE.find("}\r\n"), std::string_view::npos);
  // Compares the first LF with the first CR LF. A text without line ends fails too, because `npos
  // + 1` wraps to 0 while the left side stays `npos`.
  EXPECT_EQ(RECEITA_DA_COPIA_LEVE.find('\n'), RECEITA_DA_COPIA_LEVE.find("\r\n") + 1) << "lines end in CR LF";
  auto r = ler_receita(RECEITA_DA_COPIA_LEVE);
  ASSERT_TRUE(r) << r.error();
  // This counts the entries before filling, with `{codificador}` as a single one. The libx264 copy
  // checked further down comes to 43 arguments once that marker is expanded and the progress
  // options are in.
  EXPECT_EQ(r->argumentos.size(), 28u);
  EXPECT_EQ(r->codificadores.size(), 4u);
  for (const char* c : {"libx264", "h264_nvenc", "h264_qsv", "h264_amf"}) EXPECT_TRUE(r->lista_do_codificador(c)) << c;
  EXPECT_EQ(mime_da_copia(*r), "video/mp4");
  EXPECT_EQ(extensao_da_copia(*r), "mp4");
}

TEST(ReceitaDaCopiaLeve, KeysTheProgramDoesNotReadChangeNothing) {
  const auto antes = ler_receita(RECEITA_DA_COPIA_LEVE);
  ASSERT_TRUE(antes);
  // A null second member removes the key; otherwise the value is put there. The number and the
  // nested null show that the type of an unread value does not matter either.
  for (const auto& [ponteiro, valor] : std::vector<std::pair<std::string, std::optional<Json>>>{
           {"/versao", std::nullopt},
           {"/_leia", Json::array({1, 2})},
           {"/perfis/loja", std::nullopt},
           {"/perfis/revisao/alturaMaximo", std::nullopt},
           {"/perfis/revisao/codificadorPadrao", 7},
           {"/perfis/revisao/outra", Json::object({{"x", nullptr}})}}) {
    // The edited text also has other white space than the built-in one, so the comparison is
    // between the values read, not their layout.
    auto depois = ler_receita(editada(ponteiro, valor));
    ASSERT_TRUE(depois) << ponteiro << ": " << depois.error();
    EXPECT_EQ(depois->argumentos, antes->argumentos) << ponteiro;
    EXPECT_EQ(depois->codificadores, antes->codificadores) << ponteiro;
  }
}

TEST(ReceitaDaCopiaLeve, RefusalsNameTheFaultAndItsPlace) {
  struct Caso {
    std::string texto;
    std::string erro;
  };
  // The column is 1-based and points at the last character of what was refused. A missing field is
  // noticed only when its object closes: in the first case the brace closing `revisao` is
  // character 41. A repeated key is reported at its closing quote, so the second `perfis`,
  // characters 16 to 23, gives 23. A wrong type is reported at the end of the value, such as 75
  // for `true`.
  const Caso casos[] = {
      {"{\"perfis\": {\"revisao\": {\"argumentos\": []}}}", "missing field `codificadores` at line 1 column 41"},
      {"{\n  \"perfis\": {\n    \"loja\": {}\n  }\n}", "missing field `revisao` at line 4 column 3"},
      {"{\"versao\": 2}", "missing field `perfis` at line 1 column 13"},
      {"{\"perfis\": {}, \"perfis\": {}}", "duplicate field `perfis` at line 1 column 23"},
      {"{\"perfis\": {\"revisao\": {\"argumentos\": [], \"codificadores\": {\"a\": [], \"a\": []}}}}",
       "duplicate field `a` at line 1 column 72"},
      {"{\"perfis\": {\"revisao\": {\"argumentos\": [\"-y\", 2], \"codificadores\": {}}}}",
       "invalid type: integer `2`, expected a string at line 1 column 46"},
      {"{\"perfis\": {\"revisao\": {\"argumentos\": [], \"codificadores\": {}, \"mime\": true}}}",
       "invalid type: boolean `true`, expected a string at line 1 column 75"},
      {"{\"perfis\": []}", "invalid type: sequence, expected struct PerfisDaReceita at line 1 column 13"},
      {"[]", "invalid type: sequence, expected struct ArquivoDaReceita at line 1 column 2"},
  };
  for (const auto& c : casos) {
    auto r = ler_receita(c.texto);
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error(), "a receita da cópia leve não abriu: " + c.erro) << c.texto;
  }
  // A key the program does not read may be repeated: it is the document's own business.
  for (const char* texto : {"{\"perfis\": {\"revisao\": {\"argumentos\": [], \"codificadores\": {}, \"x\": 1, \"x\": 2}}}",
                            "{\"perfis\": {\"loja\": {\"a\": 1, \"a\": 2}, \"revisao\": {\"argumentos\": [], \"codificadores\": {}}}}"})
    EXPECT_TRUE(ler_receita(texto)) << texto;
  // Syntax: exactly one JSON value, only white space after it.
  for (const char* texto : {"", "{", "{} x", "{\"perfis\": {\"revisao\": {}}} {}", "{\"a\" 1}"}) {
    auto r = ler_receita(texto);
    ASSERT_FALSE(r) << texto;
    EXPECT_TRUE(r.error().starts_with("a receita da cópia leve não abriu: ")) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  EXPECT_TRUE(ler_receita(std::string(RECEITA_DA_COPIA_LEVE) + " \r\n\t"));
}

TEST(ReceitaDaCopiaLeve, HostileTextIsARefusalWithItsPlace) {
  for (const char* documento : {R"({"perfis": {"revisao": {"argumentos": [], "codificadores": {}, "x": @}}})",
                                R"({"perfis": {"revisao": {"argumentos": ["-y"], "codificadores": {"a": [@]}}}})"}) {
    // The `@` stands once under `x`, a key the reader does not use, and once inside an encoder's
    // list, so both skipped and stored values have to refuse hostile text.
    for (const auto& c : test::hostile_json(documento)) {
      SCOPED_TRACE(c.name);
      auto r = ler_receita(c.text);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("a receita da cópia leve não abriu: ")) << r.error();
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }
  // 1e400 is beyond the range of a double (about 1.8e308). Unlike a repeated key, it is refused
  // even under the unread `x`; column 73 is its last digit.
  auto r = ler_receita(R"({"perfis": {"revisao": {"argumentos": [], "codificadores": {}, "x": 1e400}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a receita da cópia leve não abriu: number overflow parsing '1e400' at line 1 column 73");
}

TEST(ReceitaDaCopiaLeve, MediaTypeAndExtension) {
  Receita r;
  // A type is kept when it starts with exactly `video/`, in lower case, even with nothing after
  // the slash; otherwise the copy falls back to `video/mp4`.
  const std::pair<std::optional<std::string>, std::string> mimes[] = {
      {std::nullopt, "video/mp4"}, {"audio/mp4", "video/mp4"}, {"video", "video/mp4"},
      {"video/", "video/"},        {"video/webm", "video/webm"}, {"Video/mp4", "video/mp4"}};
  for (const auto& [mime, esperado] : mimes) {
    r.mime = mime;
    EXPECT_EQ(mime_da_copia(r), esperado) << mime.value_or("null");
  }
  // One to five ASCII letters or digits are kept with their case: `m2ts9` has five and stays,
  // `mpeg4x` has six and becomes `mp4`. Nothing is trimmed, so a dot or a trailing space also
  // leads to the default.
  const std::pair<std::optional<std::string>, std::string> extensoes[] = {
      {"MP4", "MP4"}, {"webm", "webm"}, {"m2ts9", "m2ts9"}, {"mpeg4x", "mp4"}, {".mp4", "mp4"},
      {"m-4", "mp4"}, {"", "mp4"},      {std::nullopt, "mp4"}, {"mp4 ", "mp4"}};
  for (const auto& [ext, esperado] : extensoes) {
    r.extensao = ext;
    EXPECT_EQ(extensao_da_copia(r), esperado) << ext.value_or("null");
  }
}

TEST(ReceitaDaCopiaLeve, TheArgumentsOfACopy) {
  const auto r = ler_receita(RECEITA_DA_COPIA_LEVE);
  ASSERT_TRUE(r);
  auto args = argumentos_da_copia(*r, "libx264", "/entrega/ep1.mov", "/dados/copia-leve/ep1.mp4");
  ASSERT_TRUE(args) << args.error();
  // The order matters, since ffmpeg applies options to the next file named. `0:a:0?` lets a source
  // without sound through. The scale caps the height at 1080 and rounds it down to even, as
  // yuv420p needs: 2160 gives 1080 and 721 gives 720, while -2 keeps the width even. The inner
  // quotes stop the filter parser from splitting at the commas inside `min`. `n_forced*2` asks for
  // a key frame every two seconds.
  const std::vector<std::string> esperado = {
      "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y", "-progress", "pipe:1", "-i", "/entrega/ep1.mov",
      "-map", "0:v:0", "-map", "0:a:0?", "-vf", "scale=-2:'min(1080,trunc(ih/2)*2)',format=yuv420p",
      "-c:v", "libx264", "-preset", "medium", "-crf", "22", "-maxrate", "8M", "-bufsize", "16M", "-profile:v", "high",
      "-pix_fmt", "yuv420p", "-force_key_frames", "expr:gte(t,n_forced*2)", "-c:a", "aac", "-b:a", "160k", "-ac", "2",
      "-ar", "48000", "-movflags", "+faststart", "/dados/copia-leve/ep1.mp4"};
  EXPECT_EQ(*args, esperado);
}

TEST(ReceitaDaCopiaLeve, RecipeAndPathFaultsOfACopy) {
  const Receita base = *ler_receita(RECEITA_DA_COPIA_LEVE);
  struct Caso {
    std::function<void(Receita&)> editar;
    std::string codificador, entrada, saida, erro;
  };
  // The inner lambda captures the list by value because it runs later, in the loop, after `a` is
  // gone.
  auto com_args = [](std::vector<std::string> a) { return [a](Receita& r) { r.argumentos = a; }; };
  // A marker must be a whole argument, so `{saida}.mp4` counts as unknown. A repeated marker and a
  // missing one share one message. Encoder lists may hold no marker at all. Paths that are empty
  // or start with a dash are refused, since ffmpeg would take `-f` for an option.
  const Caso casos[] = {
      {com_args({"{entrada}", "-i", "{codificador}", "{saida}"}), "libx264", "/a", "/b", "{entrada} vem logo depois de -i"},
      {com_args({"-i", "{entrada}", "{codificador}", "{saida}.mp4"}), "libx264", "/a", "/b",
       "marcador desconhecido na receita: {saida}.mp4"},
      {com_args({"-i", "{entrada}", "{codificador}", "{codificador}", "{saida}"}), "libx264", "/a", "/b",
       "a receita precisa de {entrada}, {saida} e {codificador}, uma vez cada"},
      {com_args({"-i", "{entrada}", "{saida}"}), "libx264", "/a", "/b",
       "a receita precisa de {entrada}, {saida} e {codificador}, uma vez cada"},
      {com_args({"-i", "{entrada}", "{saida}", "{codificador}"}), "libx264", "/a", "/b", "{saida} é o último argumento"},
      {[](Receita&) {}, "h264_vaapi", "/a", "/b", "a receita não tem o codificador h264_vaapi"},
      {[](Receita& r) { r.codificadores["libx264"].push_back("{x}"); }, "libx264", "/a", "/b",
       "marcador na lista do codificador libx264"},
      {[](Receita&) {}, "libx264", "-f", "/b", "caminho de entrada inválido"},
      {[](Receita&) {}, "libx264", "", "/b", "caminho de entrada inválido"},
      {[](Receita&) {}, "libx264", "/a", "-b", "caminho de saída inválido"},
  };
  for (const auto& c : casos) {
    // Each case edits its own copy; otherwise the `{x}` pushed into the libx264 list would still
    // be there for the path cases after it.
    Receita r = base;
    c.editar(r);
    auto args = argumentos_da_copia(r, c.codificador, c.entrada, c.saida);
    ASSERT_FALSE(args) << c.erro;
    EXPECT_EQ(args.error(), c.erro);
  }
}

}  // namespace
}  // namespace zeva::cftv
