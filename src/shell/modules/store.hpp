// The settings store: one JSON object per file ("settings.json", "monitor.json") in the roaming data
// folder. Reads and writes are guarded by the store's own lock. save() replaces the file atomically:
// one save at a time per file in the process (whichever store object names it), through a temporary
// file of its own beside it, synced before the rename.
#pragma once

#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/modules/stored_file.hpp"

namespace zeva::shell {

class SettingsStore {
 public:
  // Read through the one reader of stored files (stored_file.hpp): a missing or empty file opens as an
  // empty store; anything but a JSON object in a regular file of at most `cap` bytes (a folder or a
  // FIFO in its place, a larger file, damaged text) is renamed to "<name>.damaged-<UTC time>" beside
  // itself, a warning is logged, and the store opens empty. What the file holds never fails the open.
  static Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& file, size_t cap = kStoredJsonCap);

  std::optional<Json> get(const std::string& key) const;
  // The program's own keys. The page's go through set_capped.
  void set(const std::string& key, Json value);
  // A set that would make the store's text larger than its cap (and larger than it is) is refused
  // with the text save() gives, and the store stays as it was: what the file may not hold, memory
  // does not hold either.
  Result<void> set_capped(const std::string& key, Json value);
  bool remove(const std::string& key);  // true when the key was there
  bool has(const std::string& key) const;
  Json entries() const;
  // Writes the file (temporary file, fsync, rename; folders created as needed). A store whose text
  // would be larger than its cap is not written: the error names the cap.
  Result<void> save() const;
  // The file as it is on disk now, read as open() reads it, in place of what the store held.
  void reload();
  const std::filesystem::path& path() const { return path_; }

 private:
  SettingsStore(std::filesystem::path p, size_t cap) : path_(std::move(p)), cap_(cap) {}
  void assign(Json data);  // with mu_ held
  // A set, refused past the cap when `capped` (put_locked: with mu_ held).
  Result<void> put(const std::string& key, Json value, bool capped);
  Result<void> put_locked(const std::string& key, Json value, bool capped);
  // With mu_ held: the store's text with `value` under `key` (save's layout), and that entry's part.
  std::pair<size_t, size_t> text_bytes_with(const std::string& key, Json& value) const;
  Result<void> too_large(size_t text_bytes) const;
  std::filesystem::path path_;
  size_t cap_;
  mutable std::mutex mu_;
  Json data_ = Json::object();
  // The store's text as save() writes it is "{}" or "{\n" + the entries joined by ",\n" + "\n}": its
  // length is 2 plus, for each entry, the entry's text and 2. Kept per key, so that a set measures
  // only its own value.
  std::map<std::string, size_t> entry_bytes_;
  size_t text_bytes_ = 2;
};

// The "store" module. The program uses the store through AppHandle::store; the page reaches the same
// stores by file name (module_commands.cpp):
//   load {path} / get_store {path} -> the store's number (get_store: null when not loaded)
//   set {rid, key, value}, get {rid, key} -> [value, exists], has, delete, clear, reset, keys, values,
//   entries, length, reload, save
// A store's path is a bare file name in the roaming data folder: the page cannot name another folder,
// nor a name that the fs module's deny list keeps from the page. load, reload and save run on the
// blocking pool; a file that is not a regular file (a FIFO) is set aside without waiting on it.
class StoreModule final : public Module {
 public:
  std::string name() const override { return "store"; }
  bool handle(ModuleCall& call) override;

  // Page stores are never unloaded (a store outlives the document that loaded it): at most this many
  // files, each held to its file's cap (kStoredJsonCap) in memory as on disk.
  static constexpr size_t kMaxPageStores = 16;

 private:
  Result<Json> run(const ModuleCall& call);

  std::mutex mu_;
  std::map<uint32_t, std::string> by_rid_;  // the page's numbers -> store file names
  uint32_t next_ = 1;
};

}  // namespace zeva::shell
