// The camera record, the store-network test and the RTSP address with its refusals.
#include <gtest/gtest.h>

#include "cftv/alvo_camera.hpp"

namespace zeva::cftv {
namespace {

AlvoCamera alvo(std::string host, uint16_t porta = 554, std::string caminho = "/Streaming/Channels/101",
                std::string usuario = "admin", std::string senha = "s3nha") {
  return AlvoCamera{7, std::move(host), porta, std::move(caminho), std::move(usuario), std::move(senha)};
}

TEST(AlvoCamera, OnlyStrictPrivateIpv4IsTheStoresNetwork) {
  const std::pair<std::string, bool> casos[] = {
      {"192.168.0.20", true},     {" \t192.168.0.20\u00a0", true}, {"10.0.0.1", true},
      {"10.255.255.255", true},   {"172.16.0.1", true},           {"172.31.255.255", true},
      {"172.15.0.1", false},      {"172.32.0.1", false},          {"127.0.0.1", false},
      {"8.8.8.8", false},         {"192.169.0.1", false},         {"192.168.0.020", false},
      {"192.168.0", false},       {"192.168.0.1.5", false},       {"192.168.0.256", false},
      {"+192.168.0.1", false},    {"192.168.0.1/24", false},      {"camera.local", false},
      {"::ffff:192.168.0.1", false}, {"", false},                 {"192.168..1", false},
  };
  for (const auto& [texto, local] : casos) EXPECT_EQ(ip_da_rede_local(texto), local) << "[" << texto << "]";
}

TEST(AlvoCamera, TheAddressCarriesEncodedCredentialsAndTheFirstRefusal) {
  struct Caso {
    AlvoCamera alvo;
    std::string esperado;  // the address, or the refusal
  };
  const std::string host_errado(kHostForaDaRede);
  const Caso casos[] = {
      {alvo(" 192.168.0.20 "), "rtsp://admin:s3nha@192.168.0.20:554/Streaming/Channels/101"},
      {alvo("10.1.2.3", 65535, "/a/b?canal=1&sub=0", "", ""), "rtsp://:@10.1.2.3:65535/a/b?canal=1&sub=0"},
      {alvo("10.1.2.3", 554, "/x", "us er", "p:a@s/s%ç"), "rtsp://us%20er:p%3Aa%40s%2Fs%25%C3%A7@10.1.2.3:554/x"},
      {alvo("10.1.2.3", 554, "/x", "A-z.0_9~", "A-z.0_9~"), "rtsp://A-z.0_9~:A-z.0_9~@10.1.2.3:554/x"},
      {alvo("127.0.0.1"), host_errado},
      {alvo("camera", 0, "sem barra"), host_errado},  // host first, whatever else is wrong
      {alvo("192.168.1.10", 0), "porta inválida"},
      {alvo("192.168.1.10", 554, ""), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "sem/barra"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/com espaco"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/a@b"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/a%20b"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/a#b"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/x://y"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/câmera"), "caminho RTSP inválido"},
      {alvo("192.168.1.10", 554, "/" + std::string(198, 'a')), "rtsp://admin:s3nha@192.168.1.10:554/" + std::string(198, 'a')},
      {alvo("192.168.1.10", 554, "/" + std::string(199, 'a')), "caminho RTSP inválido"},
  };
  for (const auto& c : casos) {
    auto r = montar_url_rtsp(c.alvo);
    EXPECT_EQ(r ? *r : r.error(), c.esperado) << c.alvo.host << " " << c.alvo.caminho;
  }
}

TEST(AlvoCamera, TheRecordIsReadAsAnObjectOrAnArrayOfSix) {
  const Json objeto = {{"cameraId", -5}, {"host", "192.168.0.20"}, {"porta", 554},
                       {"caminho", "/s"}, {"usuario", "u"},        {"senha", "p"}, {"outra", true}};
  auto a = ler_alvo_camera(objeto);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->camera_id, -5);
  EXPECT_EQ(a->porta, 554);
  EXPECT_EQ(a->senha, "p");
  auto b = ler_alvo_camera(Json::array({9, "10.0.0.2", 65535, "/s", "", ""}));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->camera_id, 9);
  EXPECT_EQ(b->porta, 65535);

  const std::pair<Json, std::string> recusas[] = {
      {Json::array({9, "10.0.0.2", 554, "/s", ""}), "invalid length 5, expected struct AlvoCamera with 6 elements"},
      {Json::array({9, "10.0.0.2", 554, "/s", "", "", 1}), "invalid length 7, expected struct AlvoCamera with 6 elements"},
      {"texto", "invalid type: string \"texto\", expected struct AlvoCamera"},
      {{{"cameraId", 1}, {"host", "h"}, {"porta", 554}, {"caminho", "/"}, {"usuario", "u"}}, "missing field `senha`"},
      {{{"cameraId", 1}, {"host", "h"}, {"porta", 65536}, {"caminho", "/"}, {"usuario", "u"}, {"senha", ""}},
       "invalid value: integer `65536`, expected u16"},
      {{{"cameraId", 1}, {"host", "h"}, {"porta", -1}, {"caminho", "/"}, {"usuario", "u"}, {"senha", ""}},
       "invalid value: integer `-1`, expected u16"},
      {{{"cameraId", 1.5}, {"host", "h"}, {"porta", 1}, {"caminho", "/"}, {"usuario", "u"}, {"senha", ""}},
       "invalid type: floating point `1.5`, expected i64"},
      {{{"cameraId", "1"}, {"host", "h"}, {"porta", 1}, {"caminho", "/"}, {"usuario", "u"}, {"senha", ""}},
       "invalid type: string \"1\", expected i64"},
  };
  for (const auto& [valor, erro] : recusas) {
    auto r = ler_alvo_camera(valor);
    ASSERT_FALSE(r) << valor.dump();
    EXPECT_EQ(r.error(), erro) << valor.dump();
  }

  // Framed by the argument reader with the command's name.
  InvokeBody corpo = InvokeBody::from_json({{"alvo", Json::array({1})}});
  ArgReader args("cftv_pc_ao_vivo", corpo);
  EXPECT_EQ(ler_alvo_camera(args).error(),
            "invalid args `alvo` for command `cftv_pc_ao_vivo`: invalid length 1, expected struct AlvoCamera with 6 elements");
  InvokeBody vazio = InvokeBody::from_json(Json::object());
  EXPECT_EQ(ler_alvo_camera(ArgReader("cftv_pc_ao_vivo", vazio)).error(),
            "invalid args `alvo` for command `cftv_pc_ao_vivo`: command cftv_pc_ao_vivo missing required key alvo");
}

}  // namespace
}  // namespace zeva::cftv
