// The photo-album commands against the simulated phone's file service: the library copied whole and
// checked before it replaces the last copy, its albums and photos, and one photo's bytes.
#include <fmt/format.h>

#include "phone_db/bancos_do_celular.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Layout;

// The two helpers look at opposite ends of the copy: biblioteca() writes what the simulated phone
// holds, na_pasta_de_fotos() lists what the commands left under the backup folder.
class FotosDoAparelho : public TelefoneSimulado {
 protected:
  // Builds one album holding one photo. The row's folder and name must join to the path of the
  // file written at the end, since tests ask for that photo by "DCIM/100APPLE/IMG_0001.JPG".
  void biblioteca() {
    const fs::path arquivo = no_telefone / "PhotoData" / "Photos.sqlite";
    fs::create_directories(arquivo.parent_path());
    db::Database b = fixture::criar_fotos(arquivo, Layout::Novo);
    // The join table carries the album entity's number in its name, so it has to come from the
    // same Layout the database was created with, as do the photo table and both columns below.
    const std::string juncao = fmt::format("Z_{}ASSETS", fixture::entidade_de_album(Layout::Novo));
    const int64_t viagem = inserir_id(b, "ZGENERICALBUM", {{"ZKIND", 2}, {"ZTITLE", "Viagem"}, {"ZUUID", "U-VIAGEM"}});
    const int64_t foto = inserir_id(b, fixture::tabela_de_fotos(Layout::Novo),
                                    {{"ZDIRECTORY", "DCIM/100APPLE"}, {"ZFILENAME", "IMG_0001.JPG"}, {"ZKIND", 0}});
    inserir(b, juncao, {{fixture::coluna_album(Layout::Novo), viagem}, {fixture::coluna_foto(Layout::Novo), foto}});
    test::write_file(no_telefone / "DCIM" / "100APPLE" / "IMG_0001.JPG", "JPEG-BYTES");
  }
  std::vector<std::string> na_pasta_de_fotos() {
    std::vector<std::string> nomes;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(pasta_do_backup() / "fotos", ec)) nomes.push_back(e.path().filename());
    std::sort(nomes.begin(), nomes.end());
    return nomes;
  }
};

TEST_F(FotosDoAparelho, AlbumsPhotosAndOnePhotosBytes) {
  confiar();
  lockdown->set_value("DeviceName", "iPhone da Ana");
  biblioteca();
  EXPECT_EQ(json_dump(valor("celular_albuns", {{"udid", kUdid}})),
            R"({"aparelho":"iPhone da Ana","albuns":[{"uuid":"U-VIAGEM","titulo":"Viagem","fotos":1}]})");
  // Only the checked copy is left: no working folder, no half copy.
  EXPECT_EQ(na_pasta_de_fotos(), (std::vector<std::string>{"Photos.sqlite"}));
  // Reads the copy celular_albuns just left, so that call must come first. The photo row has no
  // date, which comes out as a null "criada".
  EXPECT_EQ(json_dump(valor("celular_fotos_do_album", {{"udid", kUdid}, {"album", "U-VIAGEM"}})),
            R"([{"caminho":"DCIM/100APPLE/IMG_0001.JPG","nome":"IMG_0001.JPG","criada":null,"video":false}])");
  // An unknown album is an empty list, not an error.
  EXPECT_EQ(valor("celular_fotos_do_album", {{"udid", kUdid}, {"album", "nenhum"}}), Json::array());
  // The photo is asked for by path and exists only on the phone: the listing above showed nothing
  // but Photos.sqlite in the local folder.
  auto foto = chamar("celular_foto_do_album", {{"udid", kUdid}, {"caminho", "DCIM/100APPLE/IMG_0001.JPG"}});
  ASSERT_EQ(foto.kind, IpcAnswer::Kind::Raw) << foto.error;
  EXPECT_EQ(std::string(foto.raw.begin(), foto.raw.end()), "JPEG-BYTES");
}

TEST_F(FotosDoAparelho, ErrorsOfThePhotoCommands) {
  confiar();
  // Before any copy since the start.
  EXPECT_EQ(erro(chamar("celular_fotos_do_album", {{"udid", kUdid}, {"album", "U"}})), "unable to open database file");
  // There is still no copy to open, so this text shows the udid is refused before the database is
  // tried.
  EXPECT_EQ(erro(chamar("celular_fotos_do_album", {{"udid", "a/b"}, {"album", "U"}})), "aparelho inválido");
  // The phone does not hand its library over.
  EXPECT_EQ(erro(chamar("celular_albuns", {{"udid", kUdid}})),
            "o iPhone não deixou ler as Fotos (destrave-o e toque em Confiar)");
  EXPECT_EQ(na_pasta_de_fotos(), std::vector<std::string>{});

  // "DCIM/x.." climbs nowhere, yet its two dots are enough to refuse it. The last path is well
  // formed and fails only because the phone has no such file.
  const std::vector<std::pair<std::string, std::string>> caminhos = {
      {"DCIM", "caminho inválido"},
      {"dcim/100APPLE/a.jpg", "caminho inválido"},
      {"DCIM/100APPLE/../../PhotoData/Photos.sqlite", "caminho inválido"},
      {"DCIM/x..", "caminho inválido"},
      {"DCIM/100APPLE/so-no-icloud.JPG", "esta foto não está no iPhone (otimizada no iCloud)"},
  };
  for (const auto& [caminho, texto] : caminhos)
    EXPECT_EQ(erro(chamar("celular_foto_do_album", {{"udid", kUdid}, {"caminho", caminho}})), texto) << caminho;
  for (const char* cmd : {"celular_albuns", "celular_foto_do_album"}) {
    // celular_albuns gets a "caminho" it has no use for, so one loop can serve both commands.
    EXPECT_EQ(erro(chamar(cmd, {{"udid", "FFFF-0000"}, {"caminho", "DCIM/a.jpg"}})), "O iPhone não está no cabo.") << cmd;
    EXPECT_EQ(erro(chamar(cmd, {{"udid", "../fora"}, {"caminho", "DCIM/a.jpg"}})), "O iPhone não está no cabo.") << cmd;
  }
  // The phone is still trusted and the udid is right, so the absent service alone explains the
  // errors below.
  sem_servico();
  for (const char* cmd : {"celular_albuns", "celular_foto_do_album"})
    EXPECT_EQ(erro(chamar(cmd, {{"udid", kUdid}, {"caminho", "DCIM/a.jpg"}})),
              "O serviço da Apple não respondeu. Instale o Apple Devices.")
        << cmd;
}

TEST_F(FotosDoAparelho, ACopyThatNeverPassesItsCheckLeavesNoCopyBehind) {
  confiar();
  biblioteca();
  // Leaves a good copy in place first; without it, the empty folder at the end would not prove
  // that an old copy is dropped.
  ASSERT_FALSE(chamar("celular_albuns", {{"udid", kUdid}}).is_error());
  // The phone's library is now damaged: three attempts, then no copy at all (not the old one).
  test::write_file(no_telefone / "PhotoData" / "Photos.sqlite", std::string(8192, 'x'));
  // A file of nothing but 'x' lacks the SQLite header, so it can be transferred but not read, and
  // it stays that way on every attempt.
  EXPECT_EQ(erro(chamar("celular_albuns", {{"udid", kUdid}})),
            "a cópia das Fotos do iPhone veio ilegível 3 vezes — deixe o iPhone parado (sem abrir o app Fotos nem tirar "
            "foto) e tente de novo");
  EXPECT_EQ(na_pasta_de_fotos(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zeva::celular::testing
