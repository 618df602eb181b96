// A simulated device service with one phone whose lockdown speaks real TLS, reached through a
// provider as the phone commands reach a phone. Services: the installation proxy, the file service
// over the folder `phone_folder` and the backup service playing `backup_phone`'s script (all three
// under TLS), and a plain echo service. A watchdog cuts every connection of the service when a test runs too long, so a
// missing answer fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "device_service/afc_service.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/simulated_device_service.hpp"
#include "device_service/simulated_lockdown.hpp"
#include "support/test_support.hpp"
#include "tevrin/provider.hpp"

namespace zeva::tevrin::testing {

inline constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
inline constexpr uint16_t kInstallationProxyPort = 49152;
inline constexpr uint16_t kEchoPort = 49153;
inline constexpr const char* kEchoService = "com.zeva.test.echo";
inline constexpr uint16_t kScriptedPort = 49154;
// A plain service whose answers the test sets (PhoneFixture::answer).
inline constexpr const char* kScriptedService = "com.zeva.test.scripted";
inline constexpr uint16_t kAfcPort = 49155;
inline constexpr uint16_t kBackupPort = 49156;

class Watchdog {
 public:
  Watchdog(std::chrono::seconds timeout, std::function<void()> on_timeout)
      : thread_([this, timeout, on_timeout = std::move(on_timeout)] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, timeout, [this] { return done_; })) {
            ADD_FAILURE() << "watchdog: the test ran past " << timeout.count() << " s; cutting the connections";
            on_timeout();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct PhoneFixture : ::testing::Test {
  void SetUp() override {
    service = test::SimulatedDeviceService::start_unix(dir / "usbmuxd");
    ASSERT_TRUE(service);
    lockdown = std::make_unique<test::SimulatedLockdown>(kUdid);
    proxy_log = std::make_shared<test::RequestLog>();
    plist::Dictionary whatsapp;
    whatsapp.append("ApplicationType", "User");
    whatsapp.append("CFBundleIdentifier", "net.whatsapp.WhatsApp");
    whatsapp.append("Container", "/private/var/mobile/Containers/Data/Application/0A1B");
    plist::Dictionary settings;
    settings.append("ApplicationType", "System");
    settings.append("CFBundleIdentifier", "com.apple.Preferences");
    lockdown->add_service("com.apple.mobile.installation_proxy", kInstallationProxyPort, true,
                          test::installation_proxy_service({{"net.whatsapp.WhatsApp", whatsapp},
                                                            {"com.apple.Preferences", settings}},
                                                           proxy_log));
    lockdown->add_service(kEchoService, kEchoPort, false, test::plist_service([](const plist::Dictionary& d) {
                            return std::optional<plist::Value>(plist::Value(d));
                          }));
    lockdown->add_service(kScriptedService, kScriptedPort, false,
                          test::plist_service([answer = answer](const plist::Dictionary& d) { return (*answer)(d); }));
    std::filesystem::create_directories(phone_folder);
    lockdown->add_service("com.apple.afc", kAfcPort, true, test::afc_service(phone_folder, afc_log));
    lockdown->add_service("com.apple.mobilebackup2", kBackupPort, true, backup_phone.handler());
    test::SimulatedPhone phone;
    phone.udid = kUdid;
    phone.device_id = 7;
    lockdown->install(phone);
    service->attach(phone);
    auto ep = UsbmuxdEndpoint::parse(service->endpoint_text());
    ASSERT_TRUE(ep);
    endpoint = *ep;
    UsbmuxdDeviceRecord record;
    record.udid = kUdid;
    record.device_id = 7;
    provider.emplace(provider_for_device(record, endpoint, "zeva"));
    watchdog.emplace(std::chrono::seconds(60), [s = service.get()] { s->cut_connections(); });
  }
  void TearDown() override { watchdog.reset(); }

  // A computer that paired earlier: the phone trusts it and the service keeps its record.
  void pair_earlier() {
    pairing = test::make_test_pairing(lockdown->key());
    lockdown->trust(*pairing);
    service->set_pair_record(kUdid, pairing->record_bytes());
  }

  test::TempDir dir;
  std::unique_ptr<test::SimulatedDeviceService> service;
  std::unique_ptr<test::SimulatedLockdown> lockdown;
  std::shared_ptr<test::RequestLog> proxy_log;
  std::filesystem::path phone_folder = dir / "telefone";
  std::shared_ptr<test::AfcRequestLog> afc_log = std::make_shared<test::AfcRequestLog>();
  test::BackupPhone backup_phone;
  using Answer = std::function<std::optional<plist::Value>(const plist::Dictionary&)>;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>([](const plist::Dictionary&) { return std::nullopt; });
  UsbmuxdEndpoint endpoint;
  std::optional<UsbmuxdProvider> provider;
  std::optional<test::TestPairing> pairing;
  std::optional<Watchdog> watchdog;
};

}  // namespace zeva::tevrin::testing
