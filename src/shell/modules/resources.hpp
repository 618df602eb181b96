// Resources that the page holds by number (images and menus it made), and the module that frees
// them ("plugin:resources|close {rid}"). Numbers are never reused within a run.
//
// A resource belongs to the web view and the document that made it: only that web view can use it,
// and it goes when its document goes (a navigation or reload starts another one, or the window
// ends). The pixels one document holds at once, images still being made included, are capped at
// kMaxImageBytes; past it an image is refused before its pixels are allocated.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "shell/app.hpp"

namespace zeva::shell {

struct MenuData;

class ResourcesModule final : public Module {
 public:
  using Resource = std::variant<std::shared_ptr<RgbaImage>, std::shared_ptr<MenuData>>;

  // The RGBA bytes of images that one document may hold at once: one image of the largest size an
  // image may have (64 Mi pixels), or several smaller ones.
  static constexpr uint64_t kMaxImageBytes = 256ull << 20;

  // Who makes a resource: the calling web view and the document it shows.
  struct Owner {
    std::string webview;
    uint64_t document = 0;
  };
  static Owner owner_of(const ModuleCall& call);

  struct Book;
  // Bytes of an owner's image budget, held while an image is made: given back when the hold is
  // dropped, or passed on to the image that add() stores with it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    uint64_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ResourcesModule;
    std::shared_ptr<Book> book_;
    Owner owner_;
    uint64_t bytes_ = 0;
  };

  ResourcesModule();
  ~ResourcesModule() override;
  std::string name() const override { return "resources"; }
  bool handle(ModuleCall& call) override;
  void document_gone(const AppHandle& app, const std::string& webview) override;

  // Holds `bytes` of the owner's budget; refused, with a text that names the cap, when the document
  // would hold more than kMaxImageBytes, or when it is gone.
  Result<Hold> hold(const Owner& owner, uint64_t bytes);
  // Stores an image whose bytes `hold` covers, or a menu; refused when the owner's document is gone.
  Result<uint32_t> add(Hold hold, std::shared_ptr<RgbaImage> image);
  Result<uint32_t> add(const Owner& owner, std::shared_ptr<MenuData> menu);
  // A resource of this web view.
  template <class T>
  Result<std::shared_ptr<T>> get(uint32_t rid, const std::string& webview) const {
    Resource r = TRY(find(rid, webview));
    if (!std::holds_alternative<std::shared_ptr<T>>(r)) return fail(invalid(rid));
    return std::get<std::shared_ptr<T>>(r);
  }
  bool close(uint32_t rid, const std::string& webview);
  // The image bytes that the web view's current document holds (images being made included).
  uint64_t image_bytes(const std::string& webview) const;

  // The module of a running application (nullptr when it is not registered).
  static ResourcesModule* of(const AppHandle& app);

 private:
  Result<Resource> find(uint32_t rid, const std::string& webview) const;
  static std::string invalid(uint32_t rid);
  std::shared_ptr<Book> book_;
};

}  // namespace zeva::shell
