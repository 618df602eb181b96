#include "device_service/simulated_device_service.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zeva::test {

struct SimulatedDeviceService::Conn {
  int fd;
  std::mutex write_mu;
  bool listening = false;
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
};

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

plist::Dictionary result(int number) {
  plist::Dictionary d;
  d.append("MessageType", "Result");
  d.append("Number", number);
  return d;
}

}  // namespace

PhoneServiceHandler plist_service(std::function<std::optional<plist::Value>(const plist::Dictionary&)> answer,
                                  plist::Format format) {
  return [answer = std::move(answer), format](PeerSocket& s) {
    while (auto request = s.read_plist_frame()) {
      auto reply = answer(*request);
      if (!reply || !s.write_plist_frame(*reply, format)) return;
    }
  };
}

std::string ServiceRequest::message_type() const {
  const plist::Value* v = body.find("MessageType");
  return v && v->as_string() ? *v->as_string() : std::string();
}

std::unique_ptr<SimulatedDeviceService> SimulatedDeviceService::start_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(sa.sun_path)) {
    ::close(fd);
    return nullptr;
  }
  std::memcpy(sa.sun_path, p.data(), p.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SimulatedDeviceService>(new SimulatedDeviceService(fd, "unix:" + p));
}

std::unique_ptr<SimulatedDeviceService> SimulatedDeviceService::start_tcp_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SimulatedDeviceService>(
      new SimulatedDeviceService(fd, fmt::format("127.0.0.1:{}", ntohs(sa.sin_port))));
}

SimulatedDeviceService::SimulatedDeviceService(int listen_fd, std::string endpoint)
    : listen_fd_(listen_fd), endpoint_(std::move(endpoint)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

SimulatedDeviceService::~SimulatedDeviceService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Wakes accept() on Linux for both socket families.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  if (endpoint_.rfind("unix:", 0) == 0) ::unlink(endpoint_.substr(5).c_str());
}

std::string SimulatedDeviceService::endpoint_text() const { return endpoint_; }

void SimulatedDeviceService::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Conn>(fd);
    conns_.push_back(conn);
    ++accepted_;
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

bool SimulatedDeviceService::send_reply(Conn& conn, uint32_t tag, const plist::Dictionary& body) {
  auto xml = plist::write_xml(plist::Value(body));
  if (!xml) return false;
  std::vector<uint8_t> packet;
  put_le32(packet, static_cast<uint32_t>(16 + xml->size()));
  put_le32(packet, 1);
  put_le32(packet, 8);
  put_le32(packet, tag);
  packet.insert(packet.end(), xml->begin(), xml->end());
  std::lock_guard lk(conn.write_mu);
  PeerSocket s(conn.fd);
  return s.write_all(packet);
}

plist::Dictionary SimulatedDeviceService::device_entry(const SimulatedPhone& p) const {
  plist::Dictionary props;
  props.append("ConnectionType", p.connection_type);
  props.append("DeviceID", p.device_id);
  if (p.network_address) props.append("NetworkAddress", plist::Data{*p.network_address});
  props.append("SerialNumber", p.udid);
  if (p.connection_type == "USB") {
    props.append("LocationID", 0);
    props.append("ProductID", 4776);
  }
  plist::Dictionary d;
  d.append("DeviceID", p.device_id);
  d.append("MessageType", "Attached");
  d.append("Properties", std::move(props));
  return d;
}

plist::Dictionary SimulatedDeviceService::attached_message(const SimulatedPhone& p) const { return device_entry(p); }

void SimulatedDeviceService::serve(std::shared_ptr<Conn> conn) {
  // However serving ends, the client sees the socket close.
  struct Closer {
    SimulatedDeviceService* self;
    std::shared_ptr<Conn> conn;
    ~Closer() {
      ::shutdown(conn->fd, SHUT_RDWR);
      std::lock_guard lk(self->mu_);
      std::erase(self->conns_, conn);
    }
  } closer{this, conn};
  PeerSocket sock(conn->fd);
  for (;;) {
    auto header = sock.read_exact(16);
    if (!header) return;
    ServiceRequest req;
    req.length = le32(header->data());
    req.version = le32(header->data() + 4);
    req.message = le32(header->data() + 8);
    req.tag = le32(header->data() + 12);
    if (req.length < 16 || req.length > (1u << 24)) return;
    auto body = sock.read_exact(req.length - 16);
    if (!body) return;
    auto v = plist::read(*body);
    if (!v || !v->as_dictionary()) return;
    req.body = std::move(*v->as_dictionary());
    const std::string type = req.message_type();

    ReplyScript script;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      auto it = scripts_.find(type);
      if (it != scripts_.end()) script = it->second;
    }
    if (script) {
      if (auto r = script(req)) {
        if (r->dictionary && !send_reply(*conn, req.tag, *r->dictionary)) return;
        if (!r->raw.empty()) {
          std::lock_guard lk(conn->write_mu);
          if (!sock.write_all(r->raw)) return;
        }
        if (r->close) return;
        continue;
      }
    }

    if (type == "ListDevices") {
      plist::Array list;
      {
        std::lock_guard lk(mu_);
        for (const auto& p : phones_) list.push_back(device_entry(p));
      }
      plist::Dictionary reply;
      reply.append("DeviceList", std::move(list));
      if (!send_reply(*conn, req.tag, reply)) return;
    } else if (type == "Listen") {
      // The phones already attached are announced right after the result, as the real service does.
      std::lock_guard lk(mu_);
      if (!send_reply(*conn, req.tag, result(0))) return;
      for (const auto& p : phones_) send_reply(*conn, 0, attached_message(p));
      conn->listening = true;
    } else if (type == "Connect") {
      const plist::Value* id = req.body.find("DeviceID");
      const plist::Value* port = req.body.find("PortNumber");
      const auto device_id = id && id->as_integer() ? id->as_integer()->as_u64() : std::nullopt;
      const auto port_number = port && port->as_integer() ? port->as_integer()->as_u64() : std::nullopt;
      if (!device_id || !port_number || *port_number > 0xFFFF) {
        if (!send_reply(*conn, req.tag, result(1))) return;
        continue;
      }
      const uint16_t p = static_cast<uint16_t>(*port_number);
      const uint16_t host_port = static_cast<uint16_t>((p >> 8) | (p << 8));
      PhoneServiceHandler handler;
      bool known = false;
      {
        std::lock_guard lk(mu_);
        for (const auto& ph : phones_) {
          if (ph.device_id != *device_id) continue;
          known = true;
          auto it = ph.services.find(host_port);
          if (it != ph.services.end()) handler = it->second;
        }
      }
      if (!known) {
        if (!send_reply(*conn, req.tag, result(2))) return;
        continue;
      }
      if (!handler) {
        if (!send_reply(*conn, req.tag, result(3))) return;
        continue;
      }
      if (!send_reply(*conn, req.tag, result(0))) return;
      // From here the socket is the phone's port; nothing of this protocol is spoken on it again.
      handler(sock);
      return;
    } else if (type == "ReadPairRecord") {
      const plist::Value* id = req.body.find("PairRecordID");
      std::optional<std::vector<uint8_t>> record;
      if (id && id->as_string()) record = pair_record(*id->as_string());
      if (record) {
        plist::Dictionary reply;
        reply.append("PairRecordData", plist::Data{std::move(*record)});
        if (!send_reply(*conn, req.tag, reply)) return;
      } else if (!send_reply(*conn, req.tag, result(2))) {
        return;
      }
    } else if (type == "SavePairRecord") {
      const plist::Value* id = req.body.find("PairRecordID");
      const plist::Value* data = req.body.find("PairRecordData");
      if (!id || !id->as_string() || !data || !data->as_data()) {
        if (!send_reply(*conn, req.tag, result(1))) return;
        continue;
      }
      set_pair_record(*id->as_string(), data->as_data()->bytes);
      if (!send_reply(*conn, req.tag, result(0))) return;
    } else if (type == "ReadBUID") {
      plist::Dictionary reply;
      {
        std::lock_guard lk(mu_);
        reply.append("BUID", buid_);
      }
      if (!send_reply(*conn, req.tag, reply)) return;
    } else {
      if (!send_reply(*conn, req.tag, result(1))) return;
    }
  }
}

void SimulatedDeviceService::attach(SimulatedPhone phone) {
  std::lock_guard lk(mu_);
  for (auto& c : conns_)
    if (c->listening) send_reply(*c, 0, attached_message(phone));
  phones_.push_back(std::move(phone));
}

void SimulatedDeviceService::detach(uint32_t device_id) {
  std::lock_guard lk(mu_);
  std::erase_if(phones_, [&](const SimulatedPhone& p) { return p.device_id == device_id; });
  plist::Dictionary msg;
  msg.append("DeviceID", device_id);
  msg.append("MessageType", "Detached");
  for (auto& c : conns_)
    if (c->listening) send_reply(*c, 0, msg);
}

void SimulatedDeviceService::push_to_listeners(const plist::Dictionary& message) {
  std::lock_guard lk(mu_);
  for (auto& c : conns_)
    if (c->listening) send_reply(*c, 0, message);
}

size_t SimulatedDeviceService::listener_count() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->listening ? 1 : 0;
  return n;
}

void SimulatedDeviceService::set_pair_record(const std::string& udid, std::vector<uint8_t> record) {
  std::lock_guard lk(mu_);
  pair_records_[udid] = std::move(record);
}

std::optional<std::vector<uint8_t>> SimulatedDeviceService::pair_record(const std::string& udid) const {
  std::lock_guard lk(mu_);
  auto it = pair_records_.find(udid);
  if (it == pair_records_.end()) return std::nullopt;
  return it->second;
}

void SimulatedDeviceService::set_buid(std::string buid) {
  std::lock_guard lk(mu_);
  buid_ = std::move(buid);
}

void SimulatedDeviceService::script(const std::string& message_type, ReplyScript script) {
  std::lock_guard lk(mu_);
  scripts_[message_type] = std::move(script);
}

std::vector<ServiceRequest> SimulatedDeviceService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void SimulatedDeviceService::cut_connections() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

size_t SimulatedDeviceService::connections_accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

}  // namespace zeva::test
