/*
 * Plays a phone's file service on one connected socket: it reads request packets in a loop, maps
 * phone paths into a host folder and answers from the real files there. The handler keeps a table
 * per connection from the handles it gives out to real descriptors, so FileOpen has to come before
 * Read, FileTell or FileClose. A request that arrives whole goes into the log, when there is one,
 * before it is answered, so a host that has its reply finds the request logged. The loop ends with
 * the socket or on header lengths that cannot be right.
 */
#include "device_service/afc_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace zeva::test {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kStatus = 1, kData = 2, kReadDir = 3, kGetFileInfo = 10, kFileOpen = 13, kFileOpenRes = 14,
                   kRead = 15, kFileTell = 18, kFileTellRes = 19, kFileClose = 20;
// Status codes count apart from the operation codes above: 15 is Read as an operation and
// OpNotSupported as a status.
constexpr uint64_t kInvalidArg = 7, kObjectNotFound = 8, kOpNotSupported = 15;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> packet(uint64_t num, uint64_t op, const std::vector<uint8_t>& header_payload,
                            const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
  // Both lengths include the 40 header bytes. A status reply has an 8-byte header payload and no
  // payload, so both are 48.
  put_le64(out, 40 + header_payload.size() + payload.size());
  put_le64(out, 40 + header_payload.size());
  put_le64(out, num);
  put_le64(out, op);
  out.insert(out.end(), header_payload.begin(), header_payload.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> status(uint64_t num, uint64_t code) {
  std::vector<uint8_t> hp;
  put_le64(hp, code);
  return packet(num, kStatus, hp, {});
}

// The phone path inside the folder, or nothing when it would leave it.
std::optional<fs::path> inside(const fs::path& folder, const std::vector<uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  // A zero byte would end the path early in lstat and open, which take C strings.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  fs::path out = folder;
  // relative_path drops the leading slash, since appending an absolute path would replace the
  // folder. "/DCIM/a.jpg" becomes folder/DCIM/a.jpg, and an empty path gives the folder itself.
  for (const auto& c : fs::path(text).relative_path()) {
    if (c == "..") return std::nullopt;
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

void add_pair(std::vector<uint8_t>& out, const std::string& k, const std::string& v) {
  out.insert(out.end(), k.begin(), k.end());
  out.push_back(0);
  out.insert(out.end(), v.begin(), v.end());
  out.push_back(0);
}

std::vector<uint8_t> file_info(const fs::path& p, const struct stat& st) {
  const auto ns = [](const timespec& t) { return std::to_string(int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec); };
  std::vector<uint8_t> out;
  add_pair(out, "st_size", std::to_string(st.st_size));
  add_pair(out, "st_blocks", std::to_string(st.st_blocks));
  add_pair(out, "st_nlink", std::to_string(st.st_nlink));
  // The caller used lstat, so a link is reported as itself; whatever is neither directory nor link
  // counts as S_IFREG.
  add_pair(out, "st_ifmt", S_ISDIR(st.st_mode) ? "S_IFDIR" : S_ISLNK(st.st_mode) ? "S_IFLNK" : "S_IFREG");
  add_pair(out, "st_mtime", ns(st.st_mtim));
  add_pair(out, "st_birthtime", ns(st.st_mtim));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    add_pair(out, "st_link_target", fs::read_symlink(p, ec).string());
  }
  return out;
}

}  // namespace

void AfcRequestLog::add(AfcRequest r) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(r));
}

std::vector<AfcRequest> AfcRequestLog::all() const {
  std::lock_guard lk(mu_);
  return requests_;
}

PhoneServiceHandler afc_service(fs::path folder, std::shared_ptr<AfcRequestLog> log) {
  return [folder = std::move(folder), log](PeerSocket& s) {
    std::map<uint64_t, int> open_files;
    uint64_t next_fd = 4;
    // Declared after the map, so it is destroyed first and still finds the entries, whichever
    // return ends the loop.
    struct Closer {
      std::map<uint64_t, int>& files;
      ~Closer() {
        for (auto& [_, fd] : files) ::close(fd);
      }
    } closer{open_files};
    for (;;) {
      auto header = s.read_exact(40);
      if (!header) return;
      const uint64_t entire = le64(header->data() + 8), head = le64(header->data() + 16);
      // Checked before the subtractions below, which would wrap around on shorter lengths; the 64
      // MiB limit bounds what one header can make the phone read.
      if (head < 40 || entire < head || entire > (64u << 20)) return;
      AfcRequest req;
      req.packet_num = le64(header->data() + 24);
      req.operation = le64(header->data() + 32);
      auto hp = s.read_exact(head - 40);
      auto pl = s.read_exact(entire - head);
      if (!hp || !pl) return;
      req.header_payload = std::move(*hp);
      req.payload = std::move(*pl);
      if (log) log->add(req);
      const uint64_t num = req.packet_num;
      std::vector<uint8_t> reply;
      switch (req.operation) {
        case kGetFileInfo: {
          const auto p = inside(folder, req.header_payload);
          struct stat st {};
          reply = p && ::lstat(p->c_str(), &st) == 0 ? packet(num, kData, {}, file_info(*p, st)) : status(num, kObjectNotFound);
          break;
        }
        case kReadDir: {
          const auto p = inside(folder, req.header_payload);
          std::error_code ec;
          fs::directory_iterator it(p ? *p : fs::path(), ec);
          if (!p || ec) {
            reply = status(num, kObjectNotFound);
            break;
          }
          // directory_iterator skips these two entries, so they are put in by hand.
          std::vector<uint8_t> names = {'.', 0, '.', '.', 0};
          for (; it != fs::directory_iterator(); it.increment(ec)) {
            const std::string n = it->path().filename().string();
            names.insert(names.end(), n.begin(), n.end());
            names.push_back(0);
          }
          reply = packet(num, kData, {}, names);
          break;
        }
        case kFileOpen: {
          if (req.header_payload.size() < 8) {
            reply = status(num, kInvalidArg);
            break;
          }
          // The first 8 bytes of the header payload are passed over; the path fills the rest, and
          // the file is opened read-only whatever they hold.
          const auto p = inside(folder, std::vector<uint8_t>(req.header_payload.begin() + 8, req.header_payload.end()));
          const int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
          if (fd < 0) {
            reply = status(num, kObjectNotFound);
            break;
          }
          open_files[next_fd] = fd;
          std::vector<uint8_t> hpd;
          put_le64(hpd, next_fd++);
          reply = packet(num, kFileOpenRes, hpd, {});
          break;
        }
        case kRead:
        case kFileTell:
        case kFileClose: {
          // A payload under 8 bytes is treated like an unknown handle, so le64 has its 8 bytes
          // whenever it runs.
          const auto it = req.header_payload.size() >= 8 ? open_files.find(le64(req.header_payload.data())) : open_files.end();
          if (it == open_files.end() || (req.operation == kRead && req.header_payload.size() < 16)) {
            reply = status(num, kInvalidArg);
          } else if (req.operation == kRead) {
            const uint64_t want = le64(req.header_payload.data() + 8);
            // A request for 10 MiB gets at most 8 MiB; the descriptor's offset moves on, so the
            // next Read continues there and FileTell reports it.
            std::vector<uint8_t> data(std::min<uint64_t>(want, 8u << 20));
            const ssize_t n = ::read(it->second, data.data(), data.size());
            data.resize(n > 0 ? static_cast<size_t>(n) : 0);
            reply = packet(num, kData, {}, data);
          } else if (req.operation == kFileTell) {
            std::vector<uint8_t> pos;
            put_le64(pos, static_cast<uint64_t>(::lseek(it->second, 0, SEEK_CUR)));
            reply = packet(num, kFileTellRes, pos, {});
          } else {
            ::close(it->second);
            // Erased so that Closer does not close the number again, which by then may belong to
            // another file.
            open_files.erase(it);
            reply = status(num, 0);
          }
          break;
        }
        default: reply = status(num, kOpNotSupported);
      }
      if (!s.write_all(reply)) return;
    }
  };
}

}  // namespace zeva::test
