#include "shell/modules/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/error.hpp"

namespace zeva::shell {

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& file) {
  std::shared_ptr<SettingsStore> s(new SettingsStore(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return fail(last_os_error("open"));
    return s;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return s;
  auto j = TRY(json_parse(ss.str()));
  if (!j.is_object()) return fail(file.filename().string() + " does not hold a JSON object");
  s->data_ = std::move(j);
  return s;
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
}

bool SettingsStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  return data_.erase(key) > 0;
}

bool SettingsStore::has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return data_.contains(key);
}

Json SettingsStore::entries() const {
  std::lock_guard lk(mu_);
  return data_;
}

Result<void> SettingsStore::save() const {
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json_dump_pretty(data_);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  const std::string tmp = path_.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(last_os_error("open"));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_os_error("write");
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const std::string sync_error = synced ? std::string() : last_os_error("fsync");
  ::close(fd);
  if (!synced) {
    ::unlink(tmp.c_str());
    return fail(sync_error);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    auto e = last_os_error("rename");
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

}  // namespace zeva::shell
