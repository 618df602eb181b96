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
  void set(const std::string& key, Json value);
  bool remove(const std::string& key);  // true when the key was there
  bool has(const std::string& key) const;
  Json entries() const;
  // Writes the file (temporary file, fsync, rename; folders created as needed). A store whose text
  // would be larger than its cap is not written: the error names the cap.
  Result<void> save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  SettingsStore(std::filesystem::path p, size_t cap) : path_(std::move(p)), cap_(cap) {}
  std::filesystem::path path_;
  size_t cap_;
  mutable std::mutex mu_;
  Json data_ = Json::object();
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

 private:
  Result<Json> run(const ModuleCall& call);

  std::mutex mu_;
  std::map<uint32_t, std::string> by_rid_;  // the page's numbers -> store file names
  uint32_t next_ = 1;
};

}  // namespace zeva::shell
