// The app, menu, path, image, resources and tray modules of the page, and the list of core modules.
#include "shell/modules/core_modules.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "shell/app_core.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/image_io.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/resources.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {

// Menus the page builds: data only. This program shows no menu of the page's (its windows have no menu
// bar, and the tray's menu is the program's own), so the menu lives as items for the page to read.
struct MenuData {
  // Guards items: the resource table and running commands share one MenuData, and both
  // menu_command and tray_menu_of lock it before they read the array.
  std::mutex mu;
  Json items = Json::array();  // {id, text, enabled, checked, accelerator, kind}
};

namespace {

Json body_of(const ModuleCall& c) { return c.body.is_bytes ? Json(nullptr) : c.body.json; }

// ---------------------------------------------------------------- path

// The page's base directories, numbered as its API numbers them.
Result<fs::path> base_directory(const AppHandle& app, uint32_t d) {
  // GLib answers NULL for a user folder that is not configured; this must become an error, since
  // fs::path cannot be built from a null pointer.
  auto special = [](GUserDirectory u) -> Result<fs::path> {
    const char* p = g_get_user_special_dir(u);
    if (!p) return fail("this user has no such folder");
    return fs::path(p);
  };
  const AppPaths& paths = app.paths();
  switch (d) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return fs::path(g_get_user_cache_dir());
    case 3: return fs::path(g_get_user_config_dir());
    case 4: return fs::path(g_get_user_data_dir());
    case 5: return fs::path(g_get_user_data_dir());
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: return fail("this program has no resource folder");
    case 12: return paths.temp;
    case 13: return fs::path(g_get_user_config_dir()) / app.config().identifier;
    case 14: return paths.roaming;
    case 15: return paths.local;
    case 16: return fs::path(g_get_user_cache_dir()) / app.config().identifier;
    case 17: return paths.logs;
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return fs::path(g_get_home_dir()) / ".local" / "bin";
    case 20: return fs::path(g_get_user_data_dir()) / "fonts";
    case 21: return fs::path(g_get_home_dir());
    case 22: return fs::path(g_get_user_runtime_dir());
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return fail(fmt::format("unknown base directory {}", d));
  }
}

// Works on the text alone and follows no link. The standard keeps a trailing slash, as in
// a/b/../c/ giving a/c/, so it is cut here to a/c; the size test keeps the root "/" whole, and an
// empty path becomes ".".
fs::path lexically_normal(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

// Each command returns from its own branch. A name that matches none of them would end in the
// extname code at the bottom, so PathModule::handle must let only known names in.
Result<Json> path_command(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  const std::string& cmd = call.command;
  if (cmd == "resolve_directory") {
    uint32_t d = TRY(a.u32("directory"));
    fs::path base = TRY(base_directory(call.app, d));
    auto rel = TRY(a.opt_text("path"));
    if (rel && !rel->empty()) {
      fs::path r(*rel);
      // The result stays inside the base folder: no absolute part, no step out.
      if (r.is_absolute()) return fail("path must be relative to its base directory");
      // Normalising first folds the inner steps, so only the first part needs a look: a/../b
      // becomes b and passes, while a/../../b becomes ../b and is refused.
      fs::path n = r.lexically_normal();
      if (!n.empty() && *n.begin() == "..") return fail("path leaves its base directory");
      base /= n;
    }
    return Json(base.string());
  }
  if (cmd == "resolve" || cmd == "join") {
    auto parts = TRY(a.text_list("paths"));
    fs::path out;
    for (const auto& p : parts) {
      if (p.find('\0') != std::string::npos) return fail("a path holds a NUL byte");
      // For resolve an absolute part starts the path afresh: "/a", "b", "/c", "d" gives /c/d.
      out = cmd == "resolve" && fs::path(p).is_absolute() ? fs::path(p) : out / p;
    }
    // join may answer a relative path; resolve puts the process's current folder in front of one.
    if (cmd == "resolve" && !out.is_absolute()) {
      std::error_code ec;
      out = fs::current_path(ec) / out;
    }
    return Json(lexically_normal(out.string()).string());
  }
  std::string p = TRY(a.text("path"));
  if (cmd == "normalize") return Json(lexically_normal(p).string());
  if (cmd == "is_absolute") return Json(fs::path(p).is_absolute());
  fs::path n = lexically_normal(p);
  if (cmd == "dirname") {
    // The root counts as its own parent in std::filesystem, so it is tested by itself; a bare name
    // has no parent path and fails too.
    if (!n.has_parent_path() || n == n.root_path()) return fail("path has no parent folder");
    return Json(n.parent_path().string());
  }
  if (cmd == "basename") {
    std::string b = n.filename().string();
    if (b.empty() || b == "." || b == "..") return fail("path has no file name");
    // The ending is cut as given, without adding a dot: photo.png with .png gives photo. The name
    // must be longer than the ending, so .png with .png stays .png and does not become empty.
    if (auto ext = TRY(a.opt_text("ext")); ext && b.size() > ext->size() && b.ends_with(*ext)) b.resize(b.size() - ext->size());
    return Json(b);
  }
  // extname
  std::string e = n.extension().string();
  // extension() keeps its dot, which substr drops: a.tar.gz gives gz. A name with only a leading
  // dot, such as .bashrc, has no extension and fails.
  if (e.empty()) return fail("path has no extension");
  return Json(e.substr(1));
}

// ---------------------------------------------------------------- menu

Result<std::shared_ptr<MenuData>> menu_of(ModuleCall& call, const ArgReader& a) {
  auto* res = ResourcesModule::of(call.app);
  if (!res) return fail("the resources module is not registered");
  uint32_t rid = TRY(a.u32("rid"));
  return res->get<MenuData>(rid, call.caller.webview);
}

// Builds a fresh object with all six keys, so later code can read it["text"] or it["enabled"]
// without testing for the key. Defaults stand in only for absent keys: a text given as null is
// refused, while a null id is allowed.
Result<Json> read_menu_item(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_describe(v) + ", expected a menu item");
  Json it = Json::object();
  it["id"] = v.value("id", Json(nullptr));
  if (!it["id"].is_null() && !it["id"].is_string()) return fail("menu item id must be a text");
  it["text"] = v.value("text", Json(""));
  if (!it["text"].is_string()) return fail("menu item text must be a text");
  it["enabled"] = v.value("enabled", Json(true));
  it["checked"] = v.value("checked", Json(false));
  it["accelerator"] = v.value("accelerator", Json(nullptr));
  it["kind"] = v.value("kind", Json("MenuItem"));
  if (!it["enabled"].is_boolean() || !it["checked"].is_boolean()) return fail("menu item flags must be booleans");
  return it;
}

Result<std::vector<Json>> read_menu_items(const ArgReader& a, const ModuleCall& call) {
  Json body = body_of(call);
  Json items = body.is_object() ? body.value("items", Json::array()) : Json::array();
  // A single item given without a list counts as a list of one.
  if (!items.is_array()) items = Json::array({items});
  std::vector<Json> out;
  // One bad item fails the whole call before the menu is touched, so a list is not inserted in
  // part.
  for (const auto& v : items) out.push_back(TRY(read_menu_item(v).transform_error([&](std::string e) { return a.frame("items", e); })));
  return out;
}

// The pointer leads into m.items, so it holds only while m.mu is locked and no item is inserted or
// erased. With duplicate ids the first one is found.
Result<Json*> find_item(MenuData& m, const std::string& id) {
  for (auto& it : m.items)
    if (it["id"] == id) return &it;
  return fail(fmt::format("menu item `{}` not found", id));
}

Result<Json> menu_command(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  const std::string& cmd = call.command;
  auto* res = ResourcesModule::of(call.app);
  if (!res) return fail("the resources module is not registered");
  if (cmd == "new" || cmd == "create_default") {
    auto m = std::make_shared<MenuData>();
    if (cmd == "new")
      for (auto& it : TRY(read_menu_items(a, call))) m->items.push_back(std::move(it));
    return Json(TRY(res->add(ResourcesModule::owner_of(call), m)));
  }
  if (cmd == "popup" || cmd == "set_as_app_menu" || cmd == "set_as_window_menu")
    return fail(fmt::format("{}: this program shows no menu of the page (its windows have no menu bar)", cmd));
  if (cmd == "set_as_windows_menu_for_nsapp" || cmd == "set_as_help_menu_for_nsapp")
    return fail(fmt::format("{}: a macOS menu does not exist on Linux", cmd));
  auto m = TRY(menu_of(call, a));
  // Held until the return, so the answers below are copied out of items before another thread can
  // change them.
  std::lock_guard lk(m->mu);
  if (cmd == "items") return m->items;
  if (cmd == "append" || cmd == "prepend" || cmd == "insert") {
    auto items = TRY(read_menu_items(a, call));
    size_t at = cmd == "append" ? m->items.size() : 0;
    // A position past the end means the end: 9 in a menu of 3 items inserts at 3.
    if (cmd == "insert") at = std::min<size_t>(TRY(a.u32("position")), m->items.size());
    // at moves on with each item, which keeps the given order: prepending x, y to a gives x, y, a.
    for (auto& it : items) m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at++), std::move(it));
    return Json(nullptr);
  }
  if (cmd == "remove_at") {
    uint32_t pos = TRY(a.u32("position"));
    if (pos >= m->items.size()) return Json(nullptr);
    Json gone = m->items[pos];
    m->items.erase(m->items.begin() + pos);
    return gone;
  }
  std::string id = TRY(a.text("id"));
  if (cmd == "get") {
    // An unknown id answers null here, whereas the commands after find_item answer an error.
    for (auto& it : m->items)
      if (it["id"] == id) return it;
    return Json(nullptr);
  }
  if (cmd == "remove") {
    for (auto it = m->items.begin(); it != m->items.end(); ++it)
      if ((*it)["id"] == id) {
        // The loop must stop after this, because erase invalidates the iterator. Only the first
        // item of that id goes, and an unknown id still answers null.
        m->items.erase(it);
        break;
      }
    return Json(nullptr);
  }
  Json* item = TRY(find_item(*m, id));
  if (cmd == "text") return (*item)["text"];
  if (cmd == "is_enabled") return (*item)["enabled"];
  if (cmd == "is_checked") return (*item)["checked"];
  if (cmd == "set_text") (*item)["text"] = TRY(a.text("text"));
  else if (cmd == "set_enabled") (*item)["enabled"] = TRY(a.boolean("enabled"));
  else if (cmd == "set_checked") (*item)["checked"] = TRY(a.boolean("checked"));
  else if (cmd == "set_accelerator") (*item)["accelerator"] = TRY(a.opt_text("accelerator")).value_or("");
  else if (cmd == "set_icon") return fail("set_icon: menu items of the page show no icon in this program");
  return Json(nullptr);
}

// Keeps unknown names out of menu_command, whose last line could answer them with null as if they
// had worked. A command added there needs its name here as well.
bool is_menu_command(std::string_view c) {
  static const std::set<std::string_view> k = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  return k.count(c) > 0;
}

// ---------------------------------------------------------------- image

constexpr size_t kMaxImageFile = 32u << 20;

// The file of `image|from_path`: inside the application's data folder, and never in what the fs
// module's deny list keeps from the page (the web view's profile, whose cache holds other sites'
// images; the ffmpeg folder); reached the way the fs module reaches its files.
Result<Bytes> read_image_file(const AppCore& core, const std::string& given) {
  config::ScopeEntries app_data;
  app_data.allow.push_back(Json{{"path", "$APPDATA/**"}});
  PathScope scope = fsaccess::scope_with_fs_denials(*core.ctx.access, core.folders, app_data);
  fs::path p = TRY(fsaccess::judge(given, {}, scope));
  UniqueFd fd = TRY(fsaccess::open_regular(p, O_RDONLY));
  // Reads through the descriptor just opened, so the path is not looked up a second time. The cap
  // of 32 MiB concerns the encoded file; the decoded pixels are counted separately by admit in
  // make_image.
  return fsaccess::read_whole(fd.get(), kMaxImageFile);
}

Result<Bytes> bytes_argument(const InvokeBody& body, const ArgReader& a) {
  // The picture may come as the raw request body or as a JSON list of numbers under "bytes"; a
  // missing list is read as null and ends in the error below.
  if (body.is_bytes) return body.bytes;
  Json b = body.json.is_object() ? body.json.value("bytes", Json(nullptr)) : Json(nullptr);
  if (!b.is_array()) return fail(a.frame("bytes", "invalid type: " + json_describe(b) + ", expected a sequence"));
  Bytes bytes;
  bytes.reserve(b.size());
  for (const auto& v : b) bytes.push_back(TRY(jsonread::u8(v).transform_error([&](std::string e) { return a.frame("bytes", e); })));
  return bytes;
}

Result<ResourcesModule*> resources_of(const AppHandle& app) {
  auto* res = ResourcesModule::of(app);
  if (!res) return fail("the resources module is not registered");
  return res;
}

// One call of from_bytes, from_path or new, made into an image of the calling document. Runs as heavy
// work: the arguments are read, the file read and the picture decoded there, never on the UI thread.
// A picture is admitted from the size it declares, before its pixels exist, against what the
// document may still hold.
Result<Json> make_image(const AppHandle& app, const ResourcesModule::Owner& owner, const std::string& cmd,
                        const std::string& key, const InvokeBody& body) {
  ResourcesModule* res = TRY(resources_of(app));
  ArgReader a(key, body);
  std::optional<ResourcesModule::Hold> hold;
  auto admit = [&](uint32_t width, uint32_t height) -> Result<void> {
    // The earlier hold is dropped before the next is asked for, so a picture admitted twice does
    // not have two holds at once.
    hold.reset();
    // width is widened before the product: 40000 x 40000 x 4 is 6,400,000,000, which does not fit
    // in 32 bits.
    hold = TRY(res->hold(owner, uint64_t(width) * height * 4));
    return {};
  };
  RgbaImage img;
  if (cmd == "new") {
    const Json& v = body.is_bytes ? Json() : body.json;
    // For "new" the pixels arrive with the call, so their size is admitted after they are read;
    // the other two commands hand admit to decode_image.
    img = TRY(image_argument(app, owner.webview, v).transform_error([&](std::string e) { return a.frame("rgba", e); }));
    TRY_VOID(admit(img.width, img.height));
  } else {
    Bytes bytes;
    if (cmd == "from_bytes") {
      bytes = TRY(bytes_argument(body, a));
    } else {
      std::string path = TRY(a.text("path"));
      bytes = TRY(read_image_file(*app.core(), path).transform_error([](std::string e) { return "from_path: " + e; }));
    }
    img = TRY(decode_image(bytes, admit));
  }
  if (!hold) return fail("image: the picture was never admitted");  // decode_image admits every picture it answers
  return Json(TRY(res->add(std::move(*hold), std::make_shared<RgbaImage>(std::move(img)))));
}

bool image_command(ModuleCall& call) {
  const std::string& cmd = call.command;
  if (cmd == "from_bytes" || cmd == "from_path" || cmd == "new") {
    // The work outlives this call, so it captures its own values. The owner is fixed now: if the
    // page is replaced while the picture is decoded, add finds the old document number and refuses
    // the image. The body is moved, not copied, so call.body must not be read afterwards.
    answer_from_heavy_work(call, [app = call.app, owner = ResourcesModule::owner_of(call), cmd, key = call.key,
                                  body = std::make_shared<InvokeBody>(std::move(call.body))] {
      auto rid = make_image(app, owner, cmd, key, *body);
      return rid ? IpcAnswer::ok(std::move(rid).value()) : IpcAnswer::err(std::move(rid).error());
    });
    return true;
  }
  auto img = [&]() -> Result<std::shared_ptr<RgbaImage>> {
    ArgReader a(call.key, call.body);
    ResourcesModule* res = TRY(resources_of(call.app));
    uint32_t rid = TRY(a.u32("rid"));
    return res->get<RgbaImage>(rid, call.caller.webview);
  }();
  // The comma sends the answer and then returns true: a failed command has still been handled.
  if (!img) return answer(call, unexpected(std::move(img).error())), true;
  if (cmd == "size") return answer(call, Json{{"width", (*img)->width}, {"height", (*img)->height}}), true;
  // rgba: the pixels as raw bytes, copied off the UI thread (an image may hold 256 MiB).
  const size_t bytes = (*img)->rgba.size();
  // bytes is read in its own statement beforehand because img is moved into the lambda here. The
  // shared pointer keeps the pixels alive even if the page closes the image before the copy is
  // made.
  answer_from_heavy_work(call, [img = std::move(img).value()] { return IpcAnswer::bytes(Bytes(img->rgba)); }, bytes);
  return true;
}

// ---------------------------------------------------------------- tray

Result<config::Icon> icon_of(const AppHandle& app, const std::string& webview, const Json& v) {
  RgbaImage img = TRY(image_argument(app, webview, v));
  config::Icon icon;
  icon.width = img.width;
  icon.height = img.height;
  icon.rgba = std::move(img.rgba);
  return icon;
}

// Copies the menu as it is now, so later changes to the page's menu do not reach the copy. Check
// marks and accelerators are not carried over.
Result<std::vector<TrayMenuItem>> tray_menu_of(const AppHandle& app, const std::string& webview, uint32_t rid) {
  auto* res = ResourcesModule::of(app);
  if (!res) return fail("the resources module is not registered");
  auto m = TRY(res->get<MenuData>(rid, webview));
  std::lock_guard lk(m->mu);
  std::vector<TrayMenuItem> out;
  for (const auto& it : m->items) {
    TrayMenuItem t;
    if (it["kind"] == "Predefined" || it["kind"] == "Separator") {
      t.separator = true;
    } else {
      t.id = it["id"].is_string() ? it["id"].get<std::string>() : "";
      t.text = it["text"].get<std::string>();
      t.enabled = it["enabled"].get<bool>();
      // An item with a null or empty id becomes a separator, whatever its text.
      if (t.id.empty()) t.separator = true;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- resources

struct ResourcesModule::Book {
  // An entry belongs to one document of one web view. Both parts are needed, as the next page in
  // the same web view must not inherit it.
  struct Entry {
    Resource resource;
    std::string webview;
    uint64_t document = 0;
    uint64_t bytes = 0;  // image bytes counted in its document's account
  };
  // What the current document of one web view holds.
  struct Account {
    // Document numbers must grow with each new page of a web view: account treats a larger one as
    // newer and a smaller one as replaced.
    uint64_t document = 0;
    uint64_t bytes = 0;
  };

  // Guards next, table and accounts. account and start_document do not lock it themselves; the
  // caller must hold it.
  std::mutex mu;
  // One counter serves images and menus of all web views, and closing a resource does not give its
  // number back.
  uint32_t next = 1;
  std::map<uint32_t, Entry> table;
  std::map<std::string, Account, std::less<>> accounts;

  // The account of the owner's document while it is its web view's current one (a newer document
  // starts a fresh account and its web view's older resources are moved to `gone`); nullptr once
  // the owner's document has been replaced.
  Account* account(const Owner& o, std::vector<Resource>& gone) {
    auto [it, fresh] = accounts.try_emplace(o.webview, Account{o.document, 0});
    // With document 4 on the account, owner 5 starts a new one and the entries of 4 go; owner 3
    // changes nothing and gets nullptr below. start_document assigns to the existing map element,
    // so the iterator stays valid.
    if (!fresh && o.document > it->second.document) start_document(o.webview, o.document, gone);
    return it->second.document == o.document ? &it->second : nullptr;
  }
  // Resources are moved to gone rather than destroyed, because the caller holds mu and freeing
  // large images there would make other threads wait.
  void start_document(const std::string& webview, uint64_t document, std::vector<Resource>& gone) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.webview == webview && it->second.document != document) {
        gone.push_back(std::move(it->second.resource));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    // The count restarts at zero. Holds of the old document that are still alive do not disturb
    // it, since release compares the document number first.
    accounts[webview] = Account{document, 0};
  }
};

namespace {
std::string gone_text() { return "the page that made this call is gone"; }
}  // namespace

// Gives back what this hold had reserved before taking the other's bytes. The other is left with a
// null book_ and 0 bytes, so its own release does nothing.
ResourcesModule::Hold& ResourcesModule::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    book_ = std::move(o.book_);
    owner_ = std::move(o.owner_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ResourcesModule::Hold::release() {
  if (!book_) return;
  {
    // The lock needs this inner block: book_.reset() may drop the last reference to the Book, and
    // the mutex in it must be unlocked before it is destroyed.
    std::lock_guard lk(book_->mu);
    auto it = book_->accounts.find(owner_.webview);
    // A document that is gone has given everything back at once.
    if (it != book_->accounts.end() && it->second.document == owner_.document) it->second.bytes -= bytes_;
  }
  book_.reset();
  bytes_ = 0;
}

// The Book is shared with the holds made from it, so a hold still alive in heavy work can return
// its bytes after the module is gone.
ResourcesModule::ResourcesModule() : book_(std::make_shared<Book>()) {}
ResourcesModule::~ResourcesModule() = default;

// Reads the document number of this moment, so it belongs before any work during which the page
// could change.
ResourcesModule::Owner ResourcesModule::owner_of(const ModuleCall& call) {
  return Owner{call.caller.webview, call.app.core()->document_of(call.caller.webview)};
}

Result<ResourcesModule::Hold> ResourcesModule::hold(const Owner& owner, uint64_t bytes) {
  // Locals are destroyed in reverse order, so gone must stand before the lock guard; add, close
  // and document_gone rely on the same order.
  std::vector<Resource> gone;  // freed outside the lock
  std::lock_guard lk(book_->mu);
  Book::Account* acct = book_->account(owner, gone);
  if (!acct) return fail(gone_text());
  // Compared by subtraction so that a huge request cannot overflow a sum. This check keeps the
  // account at or below the maximum, so the subtraction does not go below zero. With a maximum of
  // 100 and 70 held, 30 more fit and 31 do not.
  if (bytes > kMaxImageBytes - acct->bytes)
    return fail(fmt::format("image: a page may hold at most {} of images at once; it holds {} bytes, and this "
                            "image needs {} more (close the images it no longer needs)",
                            fsaccess::size_text(kMaxImageBytes), acct->bytes, bytes));
  acct->bytes += bytes;
  Hold h;
  h.book_ = book_;
  h.owner_ = owner;
  h.bytes_ = bytes;
  return h;
}

Result<uint32_t> ResourcesModule::add(Hold hold, std::shared_ptr<RgbaImage> image) {
  std::vector<Resource> gone;
  std::lock_guard lk(book_->mu);
  // The document may have been replaced since the hold was made, so it is checked again. hold is a
  // parameter and outlives lk, which matters because release locks the same mutex.
  if (!hold.book_ || !book_->account(hold.owner_, gone)) return fail(gone_text());
  uint32_t rid = book_->next++;
  // The entry takes over the byte count, which close subtracts later; the account itself stays
  // unchanged. Clearing book_ below turns the hold's release into a no-op, else the bytes would be
  // given back twice.
  book_->table.emplace(rid, Book::Entry{std::move(image), hold.owner_.webview, hold.owner_.document, hold.bytes_});
  hold.book_.reset();  // its bytes now belong to the image
  return rid;
}

Result<uint32_t> ResourcesModule::add(const Owner& owner, std::shared_ptr<MenuData> menu) {
  std::vector<Resource> gone;
  std::lock_guard lk(book_->mu);
  // A menu counts 0 bytes, but account still runs, to refuse a page that has been replaced.
  if (!book_->account(owner, gone)) return fail(gone_text());
  uint32_t rid = book_->next++;
  book_->table.emplace(rid, Book::Entry{std::move(menu), owner.webview, owner.document, 0});
  return rid;
}

std::string ResourcesModule::invalid(uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

Result<ResourcesModule::Resource> ResourcesModule::find(uint32_t rid, const std::string& webview) const {
  std::lock_guard lk(book_->mu);
  auto it = book_->table.find(rid);
  // A rid of another web view gives the same error as one that does not exist.
  if (it == book_->table.end() || it->second.webview != webview) return fail(invalid(rid));
  return it->second.resource;
}

bool ResourcesModule::close(uint32_t rid, const std::string& webview) {
  Resource gone;
  std::lock_guard lk(book_->mu);
  auto it = book_->table.find(rid);
  if (it == book_->table.end() || it->second.webview != webview) return false;
  auto acct = book_->accounts.find(webview);
  // The bytes go back only to the account of the entry's own document. Taking them from an account
  // that has restarted at zero would wrap the unsigned count.
  if (acct != book_->accounts.end() && acct->second.document == it->second.document) acct->second.bytes -= it->second.bytes;
  gone = std::move(it->second.resource);
  book_->table.erase(it);
  return true;
}

// Includes the bytes reserved for images still being decoded; a web view without an account has 0.
uint64_t ResourcesModule::image_bytes(const std::string& webview) const {
  std::lock_guard lk(book_->mu);
  auto it = book_->accounts.find(webview);
  return it == book_->accounts.end() ? 0 : it->second.bytes;
}

void ResourcesModule::document_gone(const AppHandle& app, const std::string& webview) {
  std::vector<Resource> gone;
  std::lock_guard lk(book_->mu);
  // document_of must already answer the new number here. With the old one the entries would stay
  // while the account went to zero.
  book_->start_document(webview, app.core()->document_of(webview), gone);
}

ResourcesModule* ResourcesModule::of(const AppHandle& app) {
  return dynamic_cast<ResourcesModule*>(app.core()->module("resources"));
}

bool ResourcesModule::handle(ModuleCall& call) {
  if (call.command != "close") return false;
  ArgReader a(call.key, call.body);
  auto rid = a.u32("rid");
  if (!rid) return answer(call, unexpected(std::move(rid).error())), true;
  // The result is ignored: closing an unknown or already closed rid answers null as well.
  close(*rid, call.caller.webview);
  answer(call, Json(nullptr));
  return true;
}

// ---------------------------------------------------------------- app, menu, path, image, tray

bool AppInfoModule::handle(ModuleCall& call) {
  const std::string& cmd = call.command;
  const auto& app = call.app;
  // Commands that are known but not offered to pages answer an error and still count as handled;
  // only an unknown name reaches the last else and returns false without an answer.
  if (cmd == "version") answer(call, Json(app.package().version.to_string()));
  else if (cmd == "name") answer(call, Json(app.package().name));
  else if (cmd == "identifier") answer(call, Json(app.config().identifier));
  else if (cmd == "shell_version") answer(call, Json(std::string(kShellVersion)));
  else if (cmd == "bundle_type") answer(call, Json(nullptr));  // not known to a program built from source
  else if (cmd == "supports_multiple_windows") answer(call, Json(true));
  else if (cmd == "register_listener" || cmd == "remove_listener") answer(call, Json(nullptr));  // no app events on Linux
  else if (cmd == "app_show" || cmd == "app_hide" || cmd == "set_dock_visibility" || cmd == "set_app_theme" ||
           cmd == "default_window_icon" || cmd == "fetch_data_store_identifiers" || cmd == "remove_data_store")
    answer(call, fail(fmt::format("{}: not available to pages in this program", cmd)));
  else return false;
  return true;
}

bool MenuModule::handle(ModuleCall& call) {
  if (!is_menu_command(call.command)) return false;
  answer(call, menu_command(call));
  return true;
}

bool PathModule::handle(ModuleCall& call) {
  static const std::set<std::string_view> k = {"basename", "dirname", "extname", "is_absolute",
                                               "join", "normalize", "resolve", "resolve_directory"};
  if (!k.count(call.command)) return false;
  answer(call, path_command(call));
  return true;
}

bool ImageModule::handle(ModuleCall& call) {
  static const std::set<std::string_view> k = {"from_bytes", "from_path", "new", "rgba", "size"};
  // The check matters to image_command, which treats a name it does not test for as rgba.
  if (!k.count(call.command)) return false;
  return image_command(call);
}

bool TrayModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  const std::string& cmd = call.command;
  auto app = call.app;
  auto core = app.core();
  Json body = body_of(call);
  // A lambda, so that TRY can leave it with an error and the one answer at the end sends whatever
  // came out.
  auto run = [&]() -> Result<Json> {
    if (cmd == "new") {
      Json opts = body.is_object() ? body.value("options", Json::object()) : Json::object();
      if (!opts.is_object()) return fail(a.frame("options", "expected struct TrayIconOptions"));
      TraySpec spec;
      spec.id = opts.value("id", Json("")).is_string() ? opts.value("id", std::string()) : std::string();
      static std::atomic<uint32_t> next_tray{1};
      // The counter is shared by all calls, so trays without an id get tray-1, tray-2 and so on.
      if (spec.id.empty()) spec.id = fmt::format("tray-{}", next_tray++);
      if (opts.contains("icon") && !opts["icon"].is_null()) spec.icon = TRY(icon_of(app, call.caller.webview, opts["icon"]));
      else spec.icon = app.context().default_icon;
      spec.tooltip = opts.value("tooltip", Json("")).is_string() ? opts.value("tooltip", std::string()) : std::string();
      // A menu is given as the rid of a menu resource; a value that is no number is passed over.
      if (opts.contains("menu") && opts["menu"].is_number()) spec.menu = TRY(tray_menu_of(app, call.caller.webview, TRY(jsonread::u32(opts["menu"]))));
      Channel handler;
      if (auto ch = a.channel("handler")) handler = app.channel(call.caller.webview, *ch);
      // The callback outlives this call and so holds its own copy of the channel.
      TRY_VOID(app.tray_create(spec, [handler](const TrayEvent& ev) {
        Json e = Json::object();
        e["id"] = ev.tray;
        e["type"] = ev.kind == TrayEventKind::MenuItem ? "MenuItem" : ev.kind == TrayEventKind::DoubleClick ? "DoubleClick" : "Click";
        if (ev.kind == TrayEventKind::MenuItem) e["item"] = ev.item;
        handler.send(std::move(e));
      }));
      // Later commands take the id text as their rid, since a tray is not kept in the resources
      // table.
      return Json::array({0, spec.id});
    }
    std::string id = TRY(a.text(cmd == "get_by_id" || cmd == "remove_by_id" ? "id" : "rid"));
    bool exists = false;
    {
      // The lock ends with this block, because some steps below run on the UI thread and
      // remove_by_id locks tray_mu again.
      std::lock_guard lk(core->tray_mu);
      exists = core->tray_handlers.count(id) > 0;
    }
    if (cmd == "get_by_id") return exists ? Json(id) : Json(nullptr);
    if (!exists) return fail(fmt::format("tray `{}` not found", id));
    if (cmd == "remove_by_id") {
      // The removal on the UI thread comes first: if it fails, the handler stays and the tray can
      // still be found by its id.
      TRY_VOID(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.tray_remove(id); }));
      std::lock_guard lk(core->tray_mu);
      core->tray_handlers.erase(id);
      return Json(nullptr);
    }
    // Both commands set the tooltip; an absent value gives an empty text.
    if (cmd == "set_tooltip" || cmd == "set_title") {
      std::string t = TRY(a.opt_text("value")).value_or("");
      return null_answer(app.tray_set_tooltip(id, t));
    }
    if (cmd == "set_menu") {
      auto rid = TRY(a.opt_u32("menu"));
      std::vector<TrayMenuItem> menu = rid ? TRY(tray_menu_of(app, call.caller.webview, *rid)) : std::vector<TrayMenuItem>{};
      return null_answer(app.tray_set_menu(id, menu));
    }
    if (cmd == "set_icon") {
      // Unlike "new", an absent icon does not fall back to the default one.
      config::Icon icon = TRY(icon_of(app, call.caller.webview, body.is_object() ? body.value("icon", Json(nullptr)) : Json(nullptr)));
      return null_answer(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.tray_set_icon(id, icon); }));
    }
    if (cmd == "set_visible") {
      bool v = TRY(a.boolean("visible"));
      return null_answer(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.tray_set_visible(id, v); }));
    }
    if (cmd == "set_show_menu_on_left_click") {
      bool v = TRY(a.boolean("onLeft"));
      // true asks for what already happens and so succeeds; only false is refused.
      if (!v) return fail("set_show_menu_on_left_click: the Linux indicator area always opens the menu on a click");
      return Json(nullptr);
    }
    if (cmd == "set_temp_dir_path") return fail("set_temp_dir_path: the runtime keeps tray images in its own private folder");
    if (cmd == "set_icon_as_template" || cmd == "set_icon_with_as_template")
      return fail(fmt::format("{}: template icons exist only on macOS", cmd));
    return fail(fmt::format("tray {}: unknown command", cmd));
  };
  static const std::set<std::string_view> k = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                               "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                               "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
  // Tested before run, so an unknown name yields false instead of an error about its arguments.
  if (!k.count(cmd)) return false;
  answer(call, run());
  return true;
}

// Each call makes a new set. The image, menu and tray modules look up "resources" when a command
// runs, so they need it in the list but not ahead of them.
std::vector<std::shared_ptr<Module>> core_modules() {
  return {std::make_shared<WindowModule>(), std::make_shared<WebviewModule>(), std::make_shared<AppInfoModule>(),
          std::make_shared<MenuModule>(),   std::make_shared<PathModule>(),    std::make_shared<ImageModule>(),
          std::make_shared<ResourcesModule>(), std::make_shared<TrayModule>()};
}

}  // namespace zeva::shell
