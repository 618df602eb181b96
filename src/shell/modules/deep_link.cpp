/*
 * Reduces a program command line to at most one remembered link and tells the page about it.
 * start() copies the schemes and the identifier from the configuration before it passes the
 * program's own arguments to take_args(), which compares against those schemes, so the order
 * matters. A link accepted later goes the same way but is also emitted. mu_ guards only the
 * remembered link.
 */
#include "shell/modules/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/url.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/stored_file.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

// The cast matters: std::tolower is undefined for negative values other than EOF, and bytes above
// 127 are negative where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// $XDG_DATA_HOME/applications (else ~/.local/share/applications): where the per-user desktop entry lives.
std::optional<fs::path> user_applications_folder() {
  // An empty or relative value counts as unset, so the lookup moves on to HOME.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x) / "applications";
  if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute())
    return fs::path(h) / ".local" / "share" / "applications";
  return std::nullopt;
}

}  // namespace

// A missing or wrongly typed level gives an empty list, not an error, and entries that are not
// strings are skipped: ["MyApp", 5] gives ["myapp"]. With an empty list take_args() accepts no
// link.
std::vector<std::string> deep_link_schemes(const config::AppConfiguration& cfg) {
  std::vector<std::string> out;
  auto it = cfg.plugins.find("deep-link");
  if (it == cfg.plugins.end() || !it->is_object()) return out;
  auto d = it->find("desktop");
  if (d == it->end() || !d->is_object()) return out;
  auto s = d->find("schemes");
  if (s == d->end() || !s->is_array()) return out;
  for (const auto& v : *s)
    if (v.is_string()) out.push_back(lower(v.get<std::string>()));
  return out;
}

Result<void> DeepLinkModule::start(const AppHandle& app) {
  schemes_ = deep_link_schemes(app.config());
  identifier_ = app.config().identifier;
  // A first start that the desktop made for a link: the page reads it with get_current.
  take_args(app, app.args(), false);
  return {};
}

bool DeepLinkModule::take_args(const AppHandle& app, const std::vector<std::string>& args, bool emit) {
  if (args.size() != 2) return false;
  auto url = net::Url::parse(args[1]);
  if (!url) return false;
  if (std::find(schemes_.begin(), schemes_.end(), url->scheme()) == schemes_.end()) return false;
  std::string link = args[1];
  {
    // The link is stored before the event goes out, so a page that answers the event with
    // get_current finds it. The lock ends first, so mu_ is not held while emitting.
    std::lock_guard lk(mu_);
    current_ = link;
  }
  if (emit) app.emit(kDeepLinkEvent, Json::array({link}));
  return true;
}

std::optional<std::string> DeepLinkModule::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

bool DeepLinkModule::handle(ModuleCall& call) {
  if (call.command == "get_current") {
    auto c = current();
    answer(call, c ? Json::array({*c}) : Json(nullptr));
  } else if (call.command == "is_registered") {
    ArgReader a(call.key, call.body);
    auto proto = a.text("protocol");
    if (!proto) return answer(call, unexpected(std::move(proto).error())), true;
    // The configured schemes are stored in lower case, so the page's spelling is folded the same
    // way before the lookup.
    std::string p = lower(*proto);
    bool ours = std::find(schemes_.begin(), schemes_.end(), p) != schemes_.end();
    bool registered = false;
    if (auto dir = user_applications_folder(); ours && dir) {
      // The entry the program writes at start, read under the records' cap; a question sets nothing aside.
      auto entry = read_regular_file(*dir / (identifier_ + ".desktop"), kStoredRecordCap);
      // An entry that is absent or cannot be read becomes empty text, and the answer stays false.
      std::istringstream in(entry && *entry ? **entry : std::string());
      std::string line;
      // The closing semicolon makes the match exact at its end: a question for "app" does not
      // match "x-scheme-handler/app2;".
      while (std::getline(in, line))
        if (starts_with(line, "MimeType=") && line.find("x-scheme-handler/" + p + ";") != std::string::npos) registered = true;
    }
    answer(call, Json(registered));
  } else if (call.command == "register" || call.command == "unregister") {
    answer(call, fail(fmt::format("deep-link {}: not available on Linux; the desktop entry installed at first start "
                                  "registers the program for its schemes",
                                  call.command)));
  } else {
    return false;
  }
  return true;
}

}  // namespace zeva::shell
