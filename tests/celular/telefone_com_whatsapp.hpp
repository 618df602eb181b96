// The simulated phone's WhatsApp as the device services show it: the app and its group container in
// the installation proxy's list, and the files its backup sends. Without GoogleTest, so that the soak
// run's phone is the tests' phone.
#pragma once

#include <map>
#include <string>

#include "device_service/backup_phone.hpp"
#include "plist/value.hpp"

namespace zeva::celular::testing {

inline constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
// The WhatsApp app's container on the simulated phone; the backup keeps the files under it.
inline constexpr const char* kConteiner = "/private/var/mobile/Containers/Shared/AppGroup/0A1B";

inline std::map<std::string, plist::Dictionary> apps_com_whatsapp() {
  plist::Dictionary whatsapp;
  whatsapp.append("ApplicationType", "User");
  whatsapp.append("CFBundleIdentifier", "net.whatsapp.WhatsApp");
  whatsapp.append("Container", "/private/var/mobile/Containers/Data/Application/9F9F");
  plist::Dictionary grupos;
  grupos.append("group.net.whatsapp.WhatsApp.shared", kConteiner);
  grupos.append("group.com.outro", "/private/var/mobile/Containers/Shared/AppGroup/FFFF");
  whatsapp.append("GroupContainers", grupos);
  return {{"net.whatsapp.WhatsApp", whatsapp}};
}

// One file of the backup: `no_telefone` on the phone, `nome` under the phone's folder of the backup.
inline test::PhoneUpload envio(std::string no_telefone, std::string nome, std::string conteudo) {
  test::PhoneUpload u;
  u.phone_path = std::move(no_telefone);
  u.name = std::string(kUdid) + "/" + nome;
  u.content = test::FileBytes::of(std::move(conteudo));
  return u;
}

}  // namespace zeva::celular::testing
