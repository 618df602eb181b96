#include "shell/modules/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/stored_file.hpp"

namespace zeva::shell {

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& file, size_t cap) {
  std::shared_ptr<SettingsStore> s(new SettingsStore(file, cap));
  s->data_ = read_stored_json_object(file, cap);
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

namespace {

// One save at a time per file, across every store object of the process that names it.
std::mutex& save_lock_for(const std::filesystem::path& file) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registry_mu);
  auto& m = locks[file.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// A new file beside `file` with a name of its own, so that no other writer can share it.
Result<std::pair<UniqueFd, std::string>> make_temp_beside(const std::filesystem::path& file) {
  std::string name = file.string() + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error("mkostemp"));
  return std::pair<UniqueFd, std::string>(UniqueFd(fd), std::move(name));
}

Result<void> write_synced(int fd, std::string_view text) {
  TRY_VOID(write_all(fd, text));
  if (::fsync(fd) != 0) return fail(last_os_error("fsync"));
  return {};
}

// The rename reaches the disk only with its folder.
void sync_folder(const std::filesystem::path& dir) {
  if (auto d = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY)) ::fsync(d->get());
}

}  // namespace

Result<void> SettingsStore::save() const {
  std::lock_guard one_writer(save_lock_for(path_));
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json_dump_pretty(data_);
  }
  // A file over the cap would be set aside by the next reader: it is never written.
  if (text.size() > cap_)
    return fail(fmt::format("{}: the store would hold {} bytes, more than {}, the most a stored file may hold",
                            path_.filename().string(), text.size(), fsaccess::size_text(cap_)));
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  auto [fd, tmp] = TRY(make_temp_beside(path_));
  auto written = write_synced(fd.get(), text);
  fd.reset();
  if (written && ::rename(tmp.c_str(), path_.c_str()) != 0) written = fail(last_os_error("rename"));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_folder(path_.parent_path());
  return {};
}

}  // namespace zeva::shell
