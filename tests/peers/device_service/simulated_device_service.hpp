// A simulated Apple device service for tests: listens on a Unix socket in a folder the test made, or
// on 127.0.0.1, and speaks the service's protocol bytes for real (16-byte little-endian header, XML
// property-list bodies): ListDevices, Listen with Attached/Detached pushes, Connect to a port of a
// simulated phone, ReadPairRecord, SavePairRecord, ReadBUID.
//
// A simulated phone is a set of services by port, each a handler that gets the phone's side of the
// socket once Connect succeeded. Later device work adds lockdown, TLS, AFC and backup handlers to
// the same phone. Scripted replies let a test make the service misbehave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_service/peer_socket.hpp"
#include "plist/plist.hpp"

namespace zeva::test {

using PhoneServiceHandler = std::function<void(PeerSocket&)>;

// A service that answers each framed dictionary with the value the function returns (in the given
// form), until the client closes the socket or the function returns nothing (then it closes).
PhoneServiceHandler plist_service(std::function<std::optional<plist::Value>(const plist::Dictionary&)> answer,
                                  plist::Format format = plist::Format::Xml);

struct SimulatedPhone {
  std::string udid;
  uint32_t device_id = 1;
  std::string connection_type = "USB";
  std::optional<std::vector<uint8_t>> network_address;
  std::map<uint16_t, PhoneServiceHandler> services;
};

// A packet as the service received it.
struct ServiceRequest {
  uint32_t length = 0, version = 0, message = 0, tag = 0;
  plist::Dictionary body;
  std::string message_type() const;
};

// What a scripted reply does instead of the normal answer.
struct ScriptedReply {
  // Sent as a normal reply packet (header with the request's tag) when set.
  std::optional<plist::Dictionary> dictionary;
  // Written as they are (after the dictionary, if any): a broken header, a partial packet, ...
  std::vector<uint8_t> raw;
  // Close the connection afterwards.
  bool close = false;
};
using ReplyScript = std::function<std::optional<ScriptedReply>(const ServiceRequest&)>;

class SimulatedDeviceService {
 public:
  // Unix socket at path (the folder must exist and belong to the test).
  static std::unique_ptr<SimulatedDeviceService> start_unix(const std::filesystem::path& path);
  // TCP on 127.0.0.1 with a port the system picks.
  static std::unique_ptr<SimulatedDeviceService> start_tcp_loopback();
  ~SimulatedDeviceService();

  // The value for ZEVA_USBMUXD_ENDPOINT: "unix:/path" or "127.0.0.1:port".
  std::string endpoint_text() const;

  // Attaches a phone (listeners get an Attached message).
  void attach(SimulatedPhone phone);
  // Detaches it (listeners get a Detached message).
  void detach(uint32_t device_id);
  // Sends a message to every listener as it is (for malformed pushes).
  void push_to_listeners(const plist::Dictionary& message);
  size_t listener_count() const;

  void set_pair_record(const std::string& udid, std::vector<uint8_t> record);
  std::optional<std::vector<uint8_t>> pair_record(const std::string& udid) const;
  void set_buid(std::string buid);

  // Replies for one MessageType come from the script while it answers something.
  void script(const std::string& message_type, ReplyScript script);

  std::vector<ServiceRequest> requests() const;
  size_t connections_accepted() const;
  // Shuts every open connection down (the phone's ports included): a client blocked on one reads the
  // end of the stream. Safe from any thread; a test's watchdog uses it.
  void cut_connections();

 private:
  struct Conn;
  SimulatedDeviceService(int listen_fd, std::string endpoint);
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  bool send_reply(Conn& conn, uint32_t tag, const plist::Dictionary& body);
  plist::Dictionary attached_message(const SimulatedPhone& p) const;
  plist::Dictionary device_entry(const SimulatedPhone& p) const;

  int listen_fd_;
  std::string endpoint_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<SimulatedPhone> phones_;
  std::map<std::string, std::vector<uint8_t>> pair_records_;
  std::string buid_ = "00000000-1111-2222-3333-444444444444";
  std::map<std::string, ReplyScript> scripts_;
  std::vector<ServiceRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  size_t accepted_ = 0;
};

}  // namespace zeva::test
