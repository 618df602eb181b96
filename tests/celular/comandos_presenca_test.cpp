// celular_estado and celular_vigiar against the simulated device service, through the dispatcher.
#include "celular/presenca.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

std::vector<uint8_t> endereco_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::vector<uint8_t> v(16, 0);
  v[0] = 2;
  v[4] = a;
  v[5] = b;
  v[6] = c;
  v[7] = d;
  return v;
}

test::SimulatedPhone pela_rede(std::string udid, uint32_t device_id, std::vector<uint8_t> endereco) {
  test::SimulatedPhone p;
  p.udid = std::move(udid);
  p.device_id = device_id;
  p.connection_type = "Network";
  p.network_address = std::move(endereco);
  return p;
}

using Presenca = TelefoneSimulado;

TEST_F(Presenca, EachPhoneOnceInOrderAndByCableWhenAnyEntryIs) {
  // The cable phone also seen over the network, a phone only on the network, and a network entry
  // whose address cannot be read (left out).
  servico->attach(pela_rede(kUdid, 8, endereco_ipv4(192, 168, 0, 5)));
  servico->attach(pela_rede("AAAA-0001", 9, endereco_ipv4(10, 0, 0, 2)));
  servico->attach(pela_rede("BBBB-0002", 10, {2, 0, 0}));
  EXPECT_EQ(json_dump(valor("celular_estado")),
            std::string(R"({"servicoApple":true,"aparelhos":[{"udid":")") + kUdid +
                R"(","peloCabo":true},{"udid":"AAAA-0001","peloCabo":false}]})");

  sem_servico();
  EXPECT_EQ(json_dump(valor("celular_estado")), R"({"servicoApple":false,"aparelhos":[]})");
}

TEST_F(Presenca, OneWatchAtATimeWithOneEventPerAttachAndDetach) {
  ASSERT_FALSE(chamar("plugin:event|listen", {{"event", std::string(EVENTO_DO_APARELHO)}, {"handler", 3}}).is_error());
  EXPECT_EQ(valor("celular_vigiar"), true);
  EXPECT_EQ(valor("celular_vigiar"), true);
  ASSERT_TRUE(test::wait_until([&] { return servico->listener_count() == 1; }));

  servico->attach(pela_rede("AAAA-0001", 9, endereco_ipv4(10, 0, 0, 2)));
  servico->detach(7);
  auto eventos = [&] {
    std::vector<std::string> v;
    for (const auto& d : app->rt().deliveries("main"))
      if (const auto* e = std::get_if<shell::EventMessage>(&d); e && e->event == EVENTO_DO_APARELHO)
        v.push_back(json_dump(e->payload));
    return v;
  };
  // The service first tells of the phone already on the cable.
  ASSERT_TRUE(test::wait_until([&] { return eventos().size() >= 3; }));
  EXPECT_EQ(eventos(), (std::vector<std::string>{R"({"chegou":true,"peloCabo":true})",
                                                 R"({"chegou":true,"peloCabo":false})",
                                                 R"({"chegou":false,"peloCabo":false})"}));
  EXPECT_EQ(servico->listener_count(), 1u);

  // The service goes away: the watch ends, and a call while nothing answers starts none.
  servico->cut_connections();
  ASSERT_TRUE(test::wait_until([] { return !vigia_ativa(); }));
  sem_servico();
  EXPECT_EQ(valor("celular_vigiar"), false);
  EXPECT_FALSE(vigia_ativa());
}

}  // namespace
}  // namespace zeva::celular::testing
