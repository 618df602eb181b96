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
  s->assign(read_stored_json_object(file, cap));
  return s;
}

void SettingsStore::reload() {
  Json disk = read_stored_json_object(path_, cap_);
  std::lock_guard lk(mu_);
  assign(std::move(disk));
}

void SettingsStore::assign(Json data) {
  data_ = Json::object();
  entry_bytes_.clear();
  text_bytes_ = 2;
  for (auto& [key, value] : data.items()) (void)put_locked(key, std::move(value), false);
}

std::pair<size_t, size_t> SettingsStore::text_bytes_with(const std::string& key, Json& value) const {
  // The entry as save() writes it, one level in: measured on an object of that one entry, whose
  // braces and line ends ("{\n", "\n}") are not the entry's. The value is moved there and back.
  Json one = Json::object();
  Json& slot = one[key];
  slot = std::move(value);
  const size_t entry = json_dump_pretty(one).size() - 4;
  value = std::move(slot);
  auto old = entry_bytes_.find(key);
  const size_t without = old == entry_bytes_.end() ? text_bytes_ : text_bytes_ - old->second - 2;
  return {without + entry + 2, entry};
}

Result<void> SettingsStore::too_large(size_t text_bytes) const {
  return fail(fmt::format("{}: the store would hold {} bytes, more than {}, the most a stored file may hold",
                          path_.filename().string(), text_bytes, fsaccess::size_text(cap_)));
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(const std::string& key, Json value) { (void)put(key, std::move(value), false); }

Result<void> SettingsStore::set_capped(const std::string& key, Json value) { return put(key, std::move(value), true); }

Result<void> SettingsStore::put(const std::string& key, Json value, bool capped) {
  std::lock_guard lk(mu_);
  return put_locked(key, std::move(value), capped);
}

Result<void> SettingsStore::put_locked(const std::string& key, Json value, bool capped) {
  auto [total, entry] = text_bytes_with(key, value);
  if (capped && total > cap_ && total > text_bytes_) return too_large(total);
  text_bytes_ = total;
  entry_bytes_[key] = entry;
  data_[key] = std::move(value);
  return {};
}

bool SettingsStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entry_bytes_.find(key);
  if (it == entry_bytes_.end()) return false;
  text_bytes_ -= it->second + 2;
  entry_bytes_.erase(it);
  data_.erase(key);
  return true;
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
  if (text.size() > cap_) return too_large(text.size());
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
