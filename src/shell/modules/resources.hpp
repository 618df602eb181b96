// Resources that the page holds by number (images and menus it made), and the module that frees
// them ("plugin:resources|close {rid}"). Numbers are never reused within a run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "shell/app.hpp"

namespace zeva::shell {

struct MenuData;

class ResourcesModule final : public Module {
 public:
  using Resource = std::variant<std::shared_ptr<RgbaImage>, std::shared_ptr<MenuData>>;

  std::string name() const override { return "resources"; }
  bool handle(ModuleCall& call) override;

  uint32_t add(Resource r);
  template <class T>
  Result<std::shared_ptr<T>> get(uint32_t rid) const {
    std::lock_guard lk(mu_);
    auto it = table_.find(rid);
    if (it == table_.end() || !std::holds_alternative<std::shared_ptr<T>>(it->second))
      return fail("resource id " + std::to_string(rid) + " is invalid");
    return std::get<std::shared_ptr<T>>(it->second);
  }
  bool close(uint32_t rid);

  // The module of a running application (nullptr when it is not registered).
  static ResourcesModule* of(const AppHandle& app);

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, Resource> table_;
};

}  // namespace zeva::shell
