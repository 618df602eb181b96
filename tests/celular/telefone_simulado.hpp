// The program running with the headless runtime (the test plays the page) beside a simulated device
// service with one phone on the cable: its lockdown under real TLS, the installation proxy (whose
// apps a test may change before it calls), the file service over the folder `no_telefone` and the
// backup service playing `backup_phone`'s script. Calls go through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "celular/pastas.hpp"
#include "device_service/afc_service.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/simulated_device_service.hpp"
#include "device_service/simulated_lockdown.hpp"
#include "phone_fixture.hpp"
#include "running_app.hpp"
#include "support/test_support.hpp"
#include "telefone_com_whatsapp.hpp"

namespace zeva::celular::testing {

namespace fs = std::filesystem;
using shell::IpcAnswer;

inline constexpr const char* kDominioPessoal = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
inline constexpr const char* kDominioBusiness = "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared";

// The JSON value of an answer, also of one that came as text (the page reads both the same way).
inline Json valor_da_resposta(const IpcAnswer& a) {
  if (a.kind != IpcAnswer::Kind::JsonText) return a.json;
  auto v = json_parse(a.text);
  EXPECT_TRUE(v) << v.error();
  return v ? std::move(v).value() : Json();
}

inline std::string erro(const IpcAnswer& a) {
  return a.is_error() ? a.error : "<not an error: " + json_dump(valor_da_resposta(a)) + ">";
}

class TelefoneSimulado : public ::testing::Test {
 protected:
  void SetUp() override {
    servico = test::SimulatedDeviceService::start_unix(dir / "usbmuxd");
    ASSERT_TRUE(servico);
    lockdown = std::make_unique<test::SimulatedLockdown>(kUdid);
    lockdown->add_service("com.apple.mobile.installation_proxy", 49152, true, [apps = apps](test::PeerSocket& s) {
      test::installation_proxy_service(*apps)(s);
    });
    fs::create_directories(no_telefone);
    lockdown->add_service("com.apple.afc", 49155, true, test::afc_service(no_telefone));
    lockdown->add_service("com.apple.mobilebackup2", 49156, true, backup_phone.handler());
    test::SimulatedPhone phone;
    phone.udid = kUdid;
    phone.device_id = 7;
    lockdown->install(phone);
    servico->attach(phone);
    ambiente.emplace("ZEVA_USBMUXD_ENDPOINT", servico->endpoint_text());
    app = std::make_unique<test::RunningApp>();
    ASSERT_TRUE(app->started());
    app->rt().play_navigation("main", test::production_page("/"));
    vigia.emplace(std::chrono::seconds(120), [s = servico.get()] { s->cut_connections(); });
  }
  void TearDown() override {
    vigia.reset();
    app.reset();
  }

  // A fresh program and phone, as at the start of a test (for tables of cases).
  void reiniciar() {
    TearDown();
    ambiente.reset();
    lockdown.reset();
    servico.reset();
    pareamento.reset();
    *apps = apps_com_whatsapp();
    backup_phone = test::BackupPhone();
    SetUp();
  }

  // A computer that paired earlier: the phone trusts it and the service keeps its record.
  void confiar() {
    pareamento = test::make_test_pairing(lockdown->key());
    lockdown->trust(*pareamento);
    servico->set_pair_record(kUdid, pareamento->record_bytes());
  }
  // The service answers nothing from here on (nothing listens at the endpoint).
  void sem_servico() { ambiente.emplace("ZEVA_USBMUXD_ENDPOINT", "unix:" + (dir / "ninguem").string()); }

  // One call of the page, with a watchdog long enough for key generation and TLS under sanitizers.
  IpcAnswer chamar(const std::string& comando, Json args = Json::object()) {
    auto f = app->rt().invoke("main", comando, std::move(args));
    if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return IpcAnswer::err("<no answer>");
    return f.get();
  }
  // The JSON answer, failing the test on an error.
  Json valor(const std::string& comando, Json args = Json::object()) {
    auto a = chamar(comando, std::move(args));
    EXPECT_FALSE(a.is_error()) << comando << ": " << a.error;
    return valor_da_resposta(a);
  }

  fs::path raiz() const { return app->paths().roaming / "celular"; }
  fs::path pasta_do_backup() const { return raiz() / kUdid; }
  // The folder the test built counts as a finished backup, as a successful run leaves it.
  void marcar_como_backup() { ASSERT_TRUE(marcar_backup_completo(pasta_do_backup())); }

  test::TempDir dir;
  std::unique_ptr<test::SimulatedDeviceService> servico;
  std::unique_ptr<test::SimulatedLockdown> lockdown;
  std::shared_ptr<std::map<std::string, plist::Dictionary>> apps =
      std::make_shared<std::map<std::string, plist::Dictionary>>(apps_com_whatsapp());
  fs::path no_telefone = dir / "telefone";
  test::BackupPhone backup_phone;
  std::optional<test::TestPairing> pareamento;
  std::optional<test::ScopedEnv> ambiente;
  std::unique_ptr<test::RunningApp> app;
  std::optional<tevrin::testing::Watchdog> vigia;
};

}  // namespace zeva::celular::testing
