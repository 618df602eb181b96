// The simulated phone's backup service: DeviceLink over the real bytes. The phone opens with its
// version exchange and DLMessageDeviceReady, answers Hello, reads the Backup request and then plays
// a script: upload requests with their file streams (data blocks, a file it cannot send, a cut in
// the middle, hostile lengths), download requests whose streams it reads back, any other DeviceLink
// message, and its final status or a disconnect. After each request it reads the host's status
// response. What it saw is kept for the test (BackupPhone::record).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_service/phone_file_bytes.hpp"
#include "device_service/simulated_device_service.hpp"
#include "plist/value.hpp"

namespace zeva::test {

// One file of an upload request.
struct PhoneUpload {
  std::string phone_path;  // the file's path on the phone
  std::string name;        // its backup-relative name, any bytes
  FileBytes content;
  uint32_t block = 65536;  // data bytes per block
  // After the data, a failure block (code, text) instead of the success block.
  std::optional<std::pair<uint8_t, std::string>> failure;
  bool no_blocks = false;   // the header, then a block length of 0
  bool end_by_zero = false;  // the data, then a block length of 0 instead of the success block
  // The connection closes after this many data bytes of the file.
  std::optional<uint64_t> cut_after;
  // Hostile: the first block claims this length (then the real bytes follow, as far as they go).
  std::optional<uint32_t> claimed_block;
  // Hostile: the phone path's length field claims this, then the connection closes.
  std::optional<uint32_t> claimed_path_length;
};

struct BackupStep {
  enum class Kind { Upload, Download, Message, Finish, Disconnect };
  Kind kind = Kind::Message;
  std::vector<PhoneUpload> uploads;
  std::optional<uint64_t> announced;  // Upload: element 3
  std::optional<double> percent;      // Upload: element 2; Download: element 3
  std::vector<std::string> downloads;
  plist::Array message;                       // Message, and Download when not empty: sent as it is
  std::optional<plist::Dictionary> final_status;  // Finish: the dictionary, or none

  static BackupStep upload(std::vector<PhoneUpload> files, std::optional<double> percent = std::nullopt,
                           std::optional<uint64_t> announced = std::nullopt);
  static BackupStep download(std::vector<std::string> names, std::optional<double> percent = std::nullopt);
  // A download request of any shape; the phone reads the host's file stream and answer as usual.
  static BackupStep download_message(plist::Array message);
  static BackupStep send(plist::Array message);
  static BackupStep finish(std::optional<plist::Dictionary> status);
  static BackupStep disconnect();
};
using BackupScript = std::vector<BackupStep>;

// One file of a download request as the phone read it.
struct PhoneDownload {
  std::string name;
  std::string bytes;
  std::optional<std::string> failure;  // the text of a failure block
  std::vector<uint32_t> block_sizes;   // data bytes of each block
};

struct BackupPhoneRecord {
  std::optional<plist::Array> version_answer;
  std::optional<plist::Dictionary> hello;
  std::optional<plist::Dictionary> backup_request;
  std::vector<plist::Array> responses;  // the host's status responses, in order
  std::vector<PhoneDownload> downloads;
  bool completed = false;  // the script reached its final message or disconnect
  std::string problem;     // what the phone found wrong on the host's side, if anything
};

class BackupPhone {
 public:
  BackupPhone();
  ~BackupPhone();
  void set_script(BackupScript script);
  // The answer to Hello (default: MessageName "Response", ErrorCode 0, ProtocolVersion 2.1).
  void set_hello_reply(plist::Dictionary reply);
  // Serves one connection with the script set at that moment.
  PhoneServiceHandler handler();
  BackupPhoneRecord record() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zeva::test
