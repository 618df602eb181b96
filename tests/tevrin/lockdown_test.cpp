// Lockdown sessions under TLS, StartService, connect_service and the installation proxy, end to end
// through the simulated device service and phone.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "core/log.hpp"
#include "plist/plist.hpp"
#include "phone_fixture.hpp"
#include "tevrin/services/installation_proxy.hpp"
#include "tevrin/services/lockdown.hpp"
#include "tevrin/sni.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;
using testing::PhoneFixture;

plist::Dictionary lockdown_dict(std::initializer_list<std::pair<std::string, plist::Value>> entries) {
  plist::Dictionary d;
  for (const auto& [k, v] : entries) d.append(k, v);
  return d;
}

std::string text_at(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v && v->as_string() ? *v->as_string() : std::string("<none>");
}

struct Lockdown : PhoneFixture {
  // A lockdown connection with a session of the computer that paired earlier.
  LockdownConnection session() {
    auto conn = lockdown_connect(*provider);
    EXPECT_TRUE(conn) << conn.error().debug();
    auto legacy = lockdown_start_session(*conn, *provider->pairing_file());
    EXPECT_TRUE(legacy) << legacy.error().debug();
    return std::move(*conn);
  }
};

TEST_F(Lockdown, ReadsValuesAndStartsServicesUnderTls12And13) {
  pair_earlier();
  for (const int max_version : {0, TLS1_2_VERSION}) {
    lockdown->set_tls_max_version(max_version);
    auto conn = lockdown_connect(*provider);
    ASSERT_TRUE(conn) << conn.error().debug();
    EXPECT_FALSE(conn->session_id());
    // Before a session, in plain.
    auto name = lockdown_get_value(*conn, "DeviceName");
    ASSERT_TRUE(name) << name.error().debug();
    EXPECT_EQ(*name->as_string(), "iPhone de Teste");

    auto legacy = lockdown_start_session(*conn, *provider->pairing_file());
    ASSERT_TRUE(legacy) << legacy.error().debug();
    EXPECT_FALSE(*legacy);
    EXPECT_EQ(conn->session_id(), "6F1D2C3B-0000-4000-8000-0000000000AA");

    // Under TLS: values, a whole domain, and services.
    EXPECT_EQ(*lockdown_get_value(*conn, "UniqueDeviceID")->as_string(), testing::kUdid);
    lockdown->set_domain("com.apple.disk_usage", lockdown_dict({{"TotalDiskCapacity", uint64_t{128} << 30}}));
    auto domain = lockdown_get_value(*conn, std::nullopt, "com.apple.disk_usage");
    ASSERT_TRUE(domain && domain->as_dictionary());
    EXPECT_TRUE(domain->as_dictionary()->contains("TotalDiskCapacity"));
    auto missing = lockdown_get_value(*conn, "NoSuchKey");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "unknown error `MissingValue` returned from device");

    auto echo = lockdown_start_service(*conn, testing::kEchoService);
    ASSERT_TRUE(echo) << echo.error().debug();
    EXPECT_EQ(echo->port, testing::kEchoPort);
    EXPECT_FALSE(echo->tls);
    auto proxy = lockdown_start_service(*conn, kInstallationProxyService);
    ASSERT_TRUE(proxy) << proxy.error().debug();
    EXPECT_EQ(proxy->port, testing::kInstallationProxyPort);
    EXPECT_TRUE(proxy->tls);
  }
  EXPECT_EQ(lockdown->tls_versions(), (std::vector<std::string>{"TLSv1.3", "TLSv1.2"}));
  // The session's requests carry the label and the record's identifiers.
  const auto starts = lockdown->requests().with("Request", "StartSession");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(text_at(starts[0], "Label"), "zeva");
  EXPECT_EQ(text_at(starts[0], "HostID"), pairing->host_id);
  EXPECT_EQ(text_at(starts[0], "SystemBUID"), pairing->system_buid);
  EXPECT_EQ(text_at(lockdown->requests().with("Request", "StartService")[0], "Label"), "<none>");
}

TEST_F(Lockdown, ConnectServiceAndTheInstallationProxyLookup) {
  pair_earlier();
  auto echo = connect_service(*provider, testing::kEchoService);
  ASSERT_TRUE(echo) << echo.error().debug();
  EXPECT_EQ(echo->udid(), testing::kUdid);
  ASSERT_TRUE(echo->send_plist(lockdown_dict({{"Ping", 1}})));
  EXPECT_TRUE(echo->read_plist()->contains("Ping"));

  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::optional<std::string> type;
    std::string options_xml_keys;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {std::vector<std::string>{"net.whatsapp.WhatsApp", "net.whatsapp.WhatsAppSMB"}, std::nullopt,
       "ApplicationType=Any BundleIDs", {"net.whatsapp.WhatsApp"}},
      {std::nullopt, std::nullopt, "ApplicationType=Any", {"com.apple.Preferences", "net.whatsapp.WhatsApp"}},
      {std::nullopt, "System", "ApplicationType=System", {"com.apple.Preferences"}},
      {std::vector<std::string>{"com.example.none"}, "User", "ApplicationType=User BundleIDs", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options_xml_keys);
    auto proxy = installation_proxy_connect(*provider);
    ASSERT_TRUE(proxy) << proxy.error().debug();
    EXPECT_EQ(proxy->connection().udid(), testing::kUdid);
    auto apps = installation_proxy_lookup(*proxy, c.ids, c.type);
    ASSERT_TRUE(apps) << apps.error().debug();
    std::vector<std::string> found;
    for (const auto& [id, attributes] : *apps) found.push_back(id);
    EXPECT_EQ(found, c.found);
    if (!found.empty() && found.back() == "net.whatsapp.WhatsApp") {
      EXPECT_EQ(text_at(*apps->at("net.whatsapp.WhatsApp").as_dictionary(), "Container"),
                "/private/var/mobile/Containers/Data/Application/0A1B");
    }
    // What went out: Command, then ClientOptions with ApplicationType and BundleIDs only when given.
    const plist::Dictionary sent = proxy_log->all().back();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.entries()[0].key, "Command");
    EXPECT_EQ(text_at(sent, "Command"), "Lookup");
    std::string keys;
    for (const auto& e : *sent.find("ClientOptions")->as_dictionary())
      keys += (keys.empty() ? "" : " ") + e.key + (e.value.as_string() ? "=" + *e.value.as_string() : "");
    EXPECT_EQ(keys, c.options_xml_keys);
  }
}

TEST_F(Lockdown, ALookupReplyWithoutItsResultIsRefused) {
  pair_earlier();
  const plist::Value results[] = {plist::Value(lockdown_dict({{"Status", "Complete"}})),
                                  plist::Value(lockdown_dict({{"LookupResult", plist::Array{}}})),
                                  plist::Value(lockdown_dict({{"LookupResult", plist::Dictionary()}}))};
  for (size_t i = 0; i < 3; ++i) {
    *answer = [&, i](const plist::Dictionary&) { return std::optional<plist::Value>(results[i]); };
    auto conn = connect_service(*provider, testing::kScriptedService);
    ASSERT_TRUE(conn) << conn.error().debug();
    InstallationProxyConnection proxy(std::move(*conn));
    auto apps = installation_proxy_lookup(proxy, std::nullopt, std::nullopt);
    if (i < 2) {
      ASSERT_FALSE(apps) << i;
      EXPECT_EQ(apps.error().display(), "unexpected response from device: missing LookupResult dictionary in response");
    } else {
      ASSERT_TRUE(apps) << apps.error().debug();
      EXPECT_TRUE(apps->empty());  // an empty result is no error
    }
  }
}

TEST_F(Lockdown, StartServiceReplies) {
  pair_earlier();
  struct Case {
    std::string name;
    plist::Dictionary reply;
    std::optional<StartedService> started;
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {"port without EnableServiceSSL", lockdown_dict({{"Port", 62078}}), StartedService{62078, false}, "", ""},
      {"EnableServiceSSL not a boolean", lockdown_dict({{"Port", 62078}, {"EnableServiceSSL", "yes"}}), StartedService{62078, false}, "", ""},
      {"only the low 16 bits", lockdown_dict({{"Port", int64_t{65536} + 1234}, {"EnableServiceSSL", true}}), StartedService{1234, true}, "", ""},
      {"port as text", lockdown_dict({{"Port", "62078"}}), std::nullopt, "missing Port in StartService response",
       "Response didn't contain an integer port"},
      {"no port", lockdown_dict({{"Service", "x"}}), std::nullopt, "missing Port in StartService response",
       "Response didn't contain an integer port"},
      {"negative port", lockdown_dict({{"Port", -1}}), std::nullopt, "Port is not an unsigned integer in StartService response",
       "Port isn't an unsigned integer!"},
      {"an error reply", lockdown_dict({{"Error", "InvalidService"}}), std::nullopt, "InvalidService", ""},
  };
  LockdownConnection conn = session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockdown->script([&](const plist::Dictionary& req) -> std::optional<test::PhoneReply> {
      if (text_at(req, "Request") != "StartService") return std::nullopt;
      return test::PhoneReply{c.reply};
    });
    ScopedLogCapture logs;
    auto r = lockdown_start_service(conn, "com.apple.afc");
    if (c.started) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->port, c.started->port);
      EXPECT_EQ(r->tls, c.started->tls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      if (!c.logged.empty()) {
        EXPECT_TRUE(logs->contains(c.logged));
      }
    }
  }
}

TEST_F(Lockdown, StartSessionReplies) {
  pair_earlier();
  struct Case {
    std::string name;
    plist::Dictionary reply;
    bool start_tls;
    std::string error;  // display text; empty for success
  };
  const Case cases[] = {
      {"no EnableSessionSSL", lockdown_dict({{"SessionID", "S"}}), false,
       "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {"EnableSessionSSL as text", lockdown_dict({{"EnableSessionSSL", "true"}}), false,
       "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {"EnableSessionSSL false", lockdown_dict({{"EnableSessionSSL", false}}), false,
       "unexpected response from device: EnableSessionSSL is false in StartSession response"},
      {"a host the phone forgot", lockdown_dict({{"Error", "InvalidHostID"}}), false, "device does not have pairing file"},
      {"no SessionID", lockdown_dict({{"EnableSessionSSL", true}}), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockdown->script([&](const plist::Dictionary& req) -> std::optional<test::PhoneReply> {
      if (text_at(req, "Request") != "StartSession") return std::nullopt;
      return test::PhoneReply{c.reply, {}, false, c.start_tls};
    });
    auto conn = lockdown_connect(*provider);
    ASSERT_TRUE(conn);
    conn->set_session_id("from an earlier session");
    auto r = lockdown_start_session(*conn, *provider->pairing_file());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_FALSE(conn->session_id());
      EXPECT_TRUE(lockdown_get_value(*conn, "DeviceName"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST_F(Lockdown, ProductVersionBelowFiveMakesALegacySession) {
  const std::pair<std::string_view, bool> versions[] = {{"4.3.5", true}, {"+4.1", true}, {"0", true},   {"17.2", false},
                                                        {"5", false},    {"", false},    {"256.0", false}, {"-4.1", false},
                                                        {"4a.1", false}, {".4", false},   {"++4", false}};
  for (const auto& [version, legacy] : versions) EXPECT_EQ(is_legacy_product_version(version), legacy) << version;

  pair_earlier();
  lockdown->set_value("ProductVersion", "4.3.5");
  ScopedLogCapture logs;
  auto conn = lockdown_connect(*provider);
  ASSERT_TRUE(conn);
  auto r = lockdown_start_session(*conn, *provider->pairing_file());
  ASSERT_TRUE(r) << r.error().debug();  // the warning does not stop the attempt
  EXPECT_TRUE(*r);
  size_t warnings = 0;
  for (const auto& rec : logs->records())
    warnings += rec.level == Level::Warn && rec.target == "tevrin" && rec.message.find("older than version 5") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // A ProductVersion that is not text leaves the flag clear.
  lockdown->set_value("ProductVersion", 4);
  auto again = lockdown_connect(*provider);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*lockdown_start_session(*again, *provider->pairing_file()));
}

TEST_F(Lockdown, ThePhoneCertificateMustBeSignedByTheRecordsRoot) {
  // Names and the CA flag do not matter.
  for (const char* name : {"Device", "another-host.example"}) {
    SCOPED_TRACE(name);
    pairing = test::make_test_pairing(lockdown->key(), name);
    lockdown->trust(*pairing);
    service->set_pair_record(testing::kUdid, pairing->record_bytes());
    EXPECT_TRUE(session().connection().has_stream());
  }
  // A certificate that another key signed is refused, and the connection keeps no stream.
  lockdown->present_foreign_certificate(true);
  auto conn = lockdown_connect(*provider);
  ASSERT_TRUE(conn);
  auto r = lockdown_start_session(*conn, *provider->pairing_file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Socket);
  EXPECT_NE(r.error().text().find("certificate signature failure"), std::string::npos) << r.error().text();
  EXPECT_FALSE(conn->connection().has_stream());
  EXPECT_EQ(lockdown_get_value(*conn, "DeviceName").error().kind(), K::NoEstablishedConnection);
  // So is a service connection behind TLS.
  auto proxy = connect_service(*provider, kInstallationProxyService);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().kind(), K::Socket);
}

TEST_F(Lockdown, ACutInAHandshakeOrAReplyIsASocketError) {
  pair_earlier();
  struct Case {
    std::string name;
    std::optional<size_t> cut_handshake_after;
    std::string cut_request;  // a reply cut after its length and a part of its body
  };
  const Case cases[] = {
      {"closed right after StartSession", size_t{0}, ""},
      {"closed inside the host's first TLS message", size_t{40}, ""},
      {"a GetValue reply cut under TLS", std::nullopt, "GetValue"},
      {"a StartService reply cut under TLS", std::nullopt, "StartService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockdown->cut_handshake_after(c.cut_handshake_after);
    lockdown->script([&](const plist::Dictionary& req) -> std::optional<test::PhoneReply> {
      if (c.cut_request.empty() || text_at(req, "Request") != c.cut_request || text_at(req, "Key") == "ProductVersion")
        return std::nullopt;
      return test::PhoneReply{std::nullopt, {0, 0, 1, 0, '<', '?', 'x', 'm', 'l'}, true};
    });
    auto conn = lockdown_connect(*provider);
    ASSERT_TRUE(conn);
    auto r = [&]() -> Result<void, DeviceError> {
      TRY_VOID(lockdown_start_session(*conn, *provider->pairing_file()));
      if (c.cut_request == "GetValue") TRY_VOID(lockdown_get_value(*conn, "DeviceName"));
      if (c.cut_request == "StartService") TRY_VOID(lockdown_start_service(*conn, testing::kEchoService));
      return {};
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Socket);
    EXPECT_EQ(r.error().text(), "early eof");
  }
}

TEST_F(Lockdown, TlsConfigurationFailuresKeepThePlainStream) {
  pair_earlier();
  const PairingFile good = *provider->pairing_file();
  PairingFile no_key = good;
  no_key.host_private_key = SecretBytes(std::string_view("-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"));
  PairingFile bad_root = good;
  bad_root.root_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  PairingFile other_key = good;
  other_key.host_private_key = SecretBytes(std::string_view(test::private_key_pem(test::cached_rsa_key(2).get())));
  // A key on one line is no PEM, and its text stays out of the error.
  PairingFile one_line = good;
  one_line.host_private_key = SecretBytes(std::string_view("-----BEGIN PRIVATE KEY-----MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"));
  const std::pair<const PairingFile*, K> cases[] = {
      {&no_key, K::PemParseFailed}, {&one_line, K::PemParseFailed}, {&bad_root, K::Tls}, {&other_key, K::Tls}};
  auto conn = lockdown_connect(*provider);
  ASSERT_TRUE(conn);
  for (const auto& [record, kind] : cases) {
    auto r = start_tls_session(conn->connection(), *record, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
    EXPECT_EQ(r.error().debug().find("MIIE"), std::string::npos) << r.error().debug();
    EXPECT_TRUE(lockdown_get_value(*conn, "DeviceName")) << "the plain stream still works";
  }
  DeviceConnection gone(nullptr, "zeva");
  EXPECT_EQ(start_tls_session(gone, good, false).error().kind(), K::NoEstablishedConnection);
  LockdownConnection no_stream(DeviceConnection(nullptr, "zeva"));
  EXPECT_EQ(lockdown_start_session(no_stream, good).error().kind(), K::NoEstablishedConnection);
}

TEST_F(Lockdown, AnUnreadableOrUnsafeDeviceIdLeavesTheConnectionWithoutOne) {
  pair_earlier();
  const std::function<void()> setups[] = {
      [&] {
        lockdown->script([](const plist::Dictionary& req) -> std::optional<test::PhoneReply> {
          if (text_at(req, "Key") != "UniqueDeviceID") return std::nullopt;
          return test::PhoneReply{lockdown_dict({{"Error", "GetProhibited"}})};
        });
      },
      [&] {
        // XML cannot carry a NUL byte; the binary form can.
        lockdown->script([](const plist::Dictionary& req) -> std::optional<test::PhoneReply> {
          if (text_at(req, "Key") != "UniqueDeviceID") return std::nullopt;
          auto body = plist::write_binary(plist::Value(lockdown_dict({{"Value", std::string("0000\0/../x", 10)}})));
          std::vector<uint8_t> frame = {0, 0, static_cast<uint8_t>(body->size() >> 8), static_cast<uint8_t>(body->size())};
          frame.insert(frame.end(), body->begin(), body->end());
          return test::PhoneReply{std::nullopt, frame};
        });
      },
  };
  for (const auto& setup : setups) {
    setup();
    auto conn = connect_service(*provider, testing::kEchoService);
    ASSERT_TRUE(conn) << conn.error().debug();
    EXPECT_FALSE(conn->udid());
  }
}

}  // namespace
}  // namespace zeva::tevrin
