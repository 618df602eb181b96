#include "shell/modules/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "shell/app_core.hpp"
#include "shell/commands.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/module_answer.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {

// One open file of a page: a plain handle, or a line reader with what it read past the last line.
struct FsHandle {
  std::mutex mu;
  UniqueFd fd;
  bool lines = false;
  std::string pending;
  size_t start = 0;  // where the next line begins in `pending`
  bool eof = false;
  std::string webview;
  uint64_t document = 0;
};

struct FsModule::Handles {
  std::mutex mu;
  uint32_t next = 1;
  std::map<uint32_t, std::shared_ptr<FsHandle>> by_rid;

  // Handles of documents that are gone are closed when their document goes (document_gone), and here
  // when a call of their web view races that.
  void drop_stale(const std::string& webview, uint64_t document) {
    for (auto it = by_rid.begin(); it != by_rid.end();) {
      if (it->second->webview == webview && it->second->document != document) it = by_rid.erase(it); else ++it;
    }
  }
  Result<uint32_t> add(std::shared_ptr<FsHandle> h) {
    std::lock_guard lk(mu);
    drop_stale(h->webview, h->document);
    size_t mine = std::count_if(by_rid.begin(), by_rid.end(), [&](const auto& e) { return e.second->webview == h->webview; });
    if (mine >= kMaxHandles) return fail(fmt::format("too many open files: at most {} at a time", kMaxHandles));
    while (next == 0 || by_rid.count(next)) ++next;
    uint32_t rid = next++;
    by_rid.emplace(rid, std::move(h));
    return rid;
  }
  Result<std::shared_ptr<FsHandle>> get(uint32_t rid, const std::string& webview, uint64_t document) {
    std::lock_guard lk(mu);
    drop_stale(webview, document);
    auto it = by_rid.find(rid);
    if (it == by_rid.end() || it->second->webview != webview) return fail(fmt::format("unknown resource id {}", rid));
    return it->second;
  }
  void drop(uint32_t rid) {
    std::lock_guard lk(mu);
    by_rid.erase(rid);
  }
};

namespace {

using fsaccess::judged_path;
using fsaccess::open_no_links;
using fsaccess::open_regular;

constexpr size_t kChunk = 64 * 1024;

const char* const kCommands[] = {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                 "read_text_file_lines_next", "open", "write", "write_file"};

// What one call needs, taken out of the ModuleCall so that it can run on the blocking pool.
struct FsCall {
  AppHandle app;
  std::string command, key, webview;
  InvokeBody body;
  std::vector<config::CommandGrant> grants;

  AppCore& core() const { return *app.core(); }
  PathScope scope() const { return fs_scope_for_call(*core().ctx.access, core().folders, grants); }
  uint64_t document() const { return core().document_of(webview); }
  const Json& options() const {
    static const Json kNone = Json::object();
    if (body.is_bytes || !body.json.is_object()) return kNone;
    auto it = body.json.find("options");
    return it == body.json.end() || !it->is_object() ? kNone : *it;
  }
};

// A flag of options: absent or null is `dflt`.
Result<bool> option_flag(const ArgReader& a, const Json& opts, const char* name, bool dflt) {
  auto it = opts.find(name);
  if (it == opts.end() || it->is_null()) return dflt;
  return jsonread::boolean(*it).transform_error([&](std::string e) { return a.frame("options", e); });
}

Result<mode_t> mode_of(const ArgReader& a, const Json& opts, mode_t dflt) {
  auto it = opts.find("mode");
  if (it == opts.end() || it->is_null()) return dflt;
  uint32_t m = TRY(jsonread::u32(*it).transform_error([&](std::string e) { return a.frame("options", e); }));
  if (m > 07777) return fail(a.frame("options", fmt::format("mode {:o} is not a permission mode", m)));
  return static_cast<mode_t>(m);
}

// The mode of a file the page creates: never set-user-id or set-group-id (the page must not make a
// program that runs with this user's or group's rights for whoever starts it).
Result<mode_t> file_mode_of(const ArgReader& a, const Json& opts) {
  return TRY(mode_of(a, opts, 0666)) & ~mode_t(S_ISUID | S_ISGID);
}

Result<std::string> data_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return fail("invalid type: " + json_describe(v) + ", expected a sequence of bytes or a string");
  std::string out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(static_cast<char>(TRY(jsonread::u8(e))));
  return out;
}

Result<Json> read_dir(const fs::path& p) {
  UniqueFd fd = TRY(open_no_links(p, O_RDONLY | O_DIRECTORY));
  int raw = fd.release();
  DIR* d = ::fdopendir(raw);
  if (!d) {
    ::close(raw);
    return fail(last_os_error("opendir"));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  std::vector<std::tuple<std::string, bool, bool, bool>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entries.emplace_back(std::move(name), type == DT_DIR, type == DT_REG, type == DT_LNK);
  }
  if (errno != 0) return fail(last_os_error("readdir"));
  std::sort(entries.begin(), entries.end());
  Json out = Json::array();
  for (auto& [name, dir, file, link] : entries)
    out.push_back(Json{{"name", utf8_lossy(name)}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}});
  return out;
}

Result<std::optional<std::string>> line_too_long() {
  return fail(fmt::format("a line is longer than {}, the most that one line may hold",
                          fsaccess::size_text(FsModule::kMaxLineBytes)));
}

// The next line of a reader: up to "\n" (a "\r" before it is dropped as well), or the rest at the end.
// What was read past the last line waits in `pending` from `start` on.
Result<std::optional<std::string>> next_line(FsHandle& h) {
  size_t scanned = h.start;
  for (;;) {
    size_t nl = h.pending.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl > h.start && h.pending[nl - 1] == '\r' ? nl - 1 : nl;
      if (end - h.start > FsModule::kMaxLineBytes) return line_too_long();
      std::string line = h.pending.substr(h.start, end - h.start);
      h.start = nl + 1;
      return std::optional<std::string>(std::move(line));
    }
    scanned = h.pending.size();
    // A line end in the very next byte would still leave this much line (a "\r" at most drops).
    if (scanned - h.start > FsModule::kMaxLineBytes + 1) return line_too_long();
    if (h.eof) {
      if (scanned == h.start) return std::optional<std::string>{};
      if (scanned - h.start > FsModule::kMaxLineBytes) return line_too_long();
      std::string rest = h.pending.substr(h.start);
      h.start = scanned;
      return std::optional<std::string>(std::move(rest));
    }
    // The lines already handed out go before more is read.
    h.pending.erase(0, h.start);
    scanned -= h.start;
    h.start = 0;
    char buf[kChunk];
    ssize_t n = ::read(h.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error("read"));
    if (n == 0) h.eof = true; else h.pending.append(buf, static_cast<size_t>(n));
  }
}

Result<Reply> run_fs_call(FsModule::Handles& handles, const FsCall& c) {
  ArgReader a(c.key, c.body);
  const Json& opts = c.options();
  const ScopeFolders& folders = c.core().folders;
  auto path = [&]() { return judged_path(a, c.body.is_bytes ? Json() : c.body.json, folders, c.scope()); };
  auto new_handle = [&](UniqueFd fd, bool lines) {
    auto h = std::make_shared<FsHandle>();
    h->fd = std::move(fd);
    h->lines = lines;
    h->webview = c.webview;
    h->document = c.document();
    return handles.add(std::move(h));
  };

  if (c.command == "exists") {
    fs::path p = TRY(path());
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return Json(true);
    if (errno == ENOENT || errno == ENOTDIR) return Json(false);
    return fail(last_os_error("stat"));
  }
  if (c.command == "mkdir") {
    fs::path p = TRY(path());
    bool recursive = TRY(option_flag(a, opts, "recursive", false));
    mode_t mode = TRY(mode_of(a, opts, 0777));
    TRY_VOID(fsaccess::make_dirs(p, recursive, mode));
    return Json(nullptr);
  }
  if (c.command == "read_dir") return Reply(TRY(read_dir(TRY(path()))));
  if (c.command == "read_text_file_lines") {
    UniqueFd fd = TRY(open_regular(TRY(path()), O_RDONLY));
    return Json(TRY(new_handle(std::move(fd), true)));
  }
  if (c.command == "read_text_file_lines_next") {
    uint32_t rid = TRY(a.u32("rid"));
    auto h = TRY(handles.get(rid, c.webview, c.document()));
    std::lock_guard lk(h->mu);
    if (!h->lines) return fail(fmt::format("resource {} is not a line reader", rid));
    auto line = next_line(*h);
    if (!line || !*line) handles.drop(rid);  // the end, or a failed read: the reader is done
    auto l = TRY(std::move(line));
    return l ? Json(utf8_lossy(*l)) : Json(nullptr);
  }
  if (c.command == "open") {
    fs::path p = TRY(path());
    bool read = TRY(option_flag(a, opts, "read", false)), write = TRY(option_flag(a, opts, "write", false));
    bool append = TRY(option_flag(a, opts, "append", false)), truncate = TRY(option_flag(a, opts, "truncate", false));
    bool create = TRY(option_flag(a, opts, "create", false)), create_new = TRY(option_flag(a, opts, "createNew", false));
    mode_t mode = TRY(file_mode_of(a, opts));
    const bool writes = write || append;
    if (!writes && (truncate || create || create_new))
      return fail(a.frame("options", "truncate, create and createNew need write or append"));
    int flags = writes ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    if (create) flags |= O_CREAT;
    if (create_new) flags |= O_CREAT | O_EXCL;
    UniqueFd fd = TRY(open_regular(p, flags, mode));
    return Json(TRY(new_handle(std::move(fd), false)));
  }
  if (c.command == "write") {
    uint32_t rid = TRY(a.u32("rid"));
    std::string data = TRY(a.with<std::string>("data", data_of));
    auto h = TRY(handles.get(rid, c.webview, c.document()));
    std::lock_guard lk(h->mu);
    if (h->lines) return fail(fmt::format("resource {} is a line reader", rid));
    TRY_VOID(write_all(h->fd.get(), data));
    return Json(data.size());
  }
  // write_file
  fs::path p = TRY(path());
  std::string data = TRY(a.with<std::string>("data", data_of));
  bool append = TRY(option_flag(a, opts, "append", false)), create = TRY(option_flag(a, opts, "create", true));
  bool create_new = TRY(option_flag(a, opts, "createNew", false));
  mode_t mode = TRY(file_mode_of(a, opts));
  int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
  if (create) flags |= O_CREAT;
  if (create_new) flags |= O_CREAT | O_EXCL;
  UniqueFd fd = TRY(open_regular(p, flags, mode));
  TRY_VOID(write_all(fd.get(), data));
  return Json(nullptr);
}

// A whole-file read (read_file, read_text_file), opened and measured on its descriptor here, then read
// as small or long work by that size (module_answer.hpp): a small file never waits behind decodes or
// large reads.
void answer_whole_read(const FsCall& c, const Responder& responder) {
  const bool text = c.command == "read_text_file";
  const size_t cap = text ? FsModule::kMaxTextBytes : FsModule::kMaxReadBytes;
  auto opened = [&]() -> Result<std::pair<std::shared_ptr<UniqueFd>, size_t>> {
    ArgReader a(c.key, c.body);
    fs::path p = TRY(judged_path(a, c.body.is_bytes ? Json() : c.body.json, c.core().folders, c.scope()));
    UniqueFd fd = TRY(open_regular(p, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error("fstat"));
    return std::pair(std::make_shared<UniqueFd>(std::move(fd)), static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  }();
  if (!opened) return void(responder.answer(IpcAnswer::err(std::move(opened).error())));
  std::shared_ptr<UniqueFd> fd = opened->first;
  const size_t size = opened->second;
  // A file over the cap is refused at once by the read, as small work.
  answer_from_work(c.app, responder, c.command, size > cap ? 0 : size, [fd, cap, text]() -> IpcAnswer {
    if (text) {
      auto t = fsaccess::read_whole_text(fd->get(), cap);
      return t ? IpcAnswer::json_text(std::move(t).value()) : IpcAnswer::err(std::move(t).error());
    }
    auto b = fsaccess::read_whole(fd->get(), cap);
    return b ? IpcAnswer::bytes(std::move(b).value()) : IpcAnswer::err(std::move(b).error());
  });
}

}  // namespace

FsModule::FsModule() : handles_(std::make_shared<Handles>()) {}
FsModule::~FsModule() = default;

bool FsModule::handle(ModuleCall& call) {
  if (std::find(std::begin(kCommands), std::end(kCommands), call.command) == std::end(kCommands)) return false;
  auto c = std::make_shared<FsCall>(FsCall{call.app, call.command, call.key, call.caller.webview, std::move(call.body),
                                           std::move(call.grants)});
  auto handles = handles_;
  // File work blocks: it never runs on the UI thread. A whole-file read goes on by its size.
  const bool whole = c->command == "read_file" || c->command == "read_text_file";
  auto run = [c, handles, whole](const Responder& responder) {
    if (whole) return answer_whole_read(*c, responder);
    auto r = run_fs_call(*handles, *c);
    responder.answer(r ? std::move(r).value().into_answer() : IpcAnswer::err(std::move(r).error()));
  };
  call.app.runtime().spawn_blocking([run = std::move(run), responder = call.responder, cmd = c->command] {
    try {
      run(responder);
    } catch (const std::exception& e) {
      responder.answer(IpcAnswer::err(fmt::format("command {} failed: {}", cmd, e.what())));
    }
  });
  return true;
}

void FsModule::document_gone(const AppHandle& app, const std::string& webview) {
  uint64_t now = app.core()->document_of(webview);
  std::vector<std::shared_ptr<FsHandle>> gone;  // closed outside the lock
  std::lock_guard lk(handles_->mu);
  for (auto it = handles_->by_rid.begin(); it != handles_->by_rid.end();) {
    if (it->second->webview == webview && it->second->document != now) {
      gone.push_back(std::move(it->second));
      it = handles_->by_rid.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zeva::shell
