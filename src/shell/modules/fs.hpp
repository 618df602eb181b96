// The "fs" module: the page's file commands, each held to the scopes of its call (the command scopes
// that its grants name together with the module's global scope; a deny entry wins). Paths are judged
// normalised, with symbolic links resolved, and opened without following a link (fs_access.hpp).
//
// Commands and their arguments ("path" may be relative when options.baseDir names an application
// folder: "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog"):
//   exists {path}                        -> bool
//   mkdir {path, options: {recursive?, mode?}}
//   read_dir {path}                      -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path}                     -> raw bytes (at most kMaxReadBytes)
//   read_text_file {path}                -> text (bytes that are not UTF-8 become U+FFFD; at most
//                                           kMaxTextBytes)
//   read_text_file_lines {path}          -> rid of a line reader
//   read_text_file_lines_next {rid}      -> the next line without its end, or null at the end (the
//                                           reader is then closed; also after an error, such as a
//                                           line longer than kMaxLineBytes)
//   open {path, options: {read?, write?, append?, truncate?, create?, createNew?, mode?}} -> rid
//   write {rid, data}                    -> bytes written
//   write_file {path, data, options: {append?, create?, createNew?, mode?}}
// A file the page creates never gets the set-user-id or set-group-id bit, whatever "mode" asks.
// "data" is a list of byte values (0-255) or a text (written as UTF-8).
//
// Handles (rid) belong to the web view and the document that opened them: another page cannot use
// them, and they are closed once their document is gone. A whole-file read of more than
// kSmallAnswerBytes is long work (module_answer.hpp: a few at a time, within the page's answer budget);
// a smaller one is answered at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace zeva::shell {

class FsModule final : public Module {
 public:
  FsModule();
  ~FsModule() override;
  std::string name() const override { return "fs"; }
  bool handle(ModuleCall& call) override;
  void document_gone(const AppHandle& app, const std::string& webview) override;

  // At most this many handles per web view at a time.
  static constexpr size_t kMaxHandles = 128;
  // Whole-file reads and lines, each held in memory at once (a text as the JSON text of its answer,
  // written as it is read, where escapes may make it several times longer).
  static constexpr size_t kMaxReadBytes = 256u << 20;
  static constexpr size_t kMaxTextBytes = 64u << 20;
  static constexpr size_t kMaxLineBytes = 16u << 20;

  struct Handles;

 private:
  std::shared_ptr<Handles> handles_;
};

}  // namespace zeva::shell
