// The desktop runtime on Linux: GTK 3 windows with WebKitGTK 4.1 web views, the tray icon through
// AyatanaAppIndicator, and the UI-thread queue on the GLib main loop. It implements WindowRuntime
// (shell/runtime.hpp); nothing outside the start-up code knows that it is the one running.
//
// Transport between page and program (the page side is shell/page/zeva_page.js):
//  - page -> program: the script message handler "zeva" of each web view's own content manager, so the
//    web view a message came from is known without reading the message; calls with a bytes body are
//    POSTed to the custom scheme zeva-ipc:// instead, whose requests also name their web view;
//  - the invoke key reaches a page only from here, after each document of one of our web views
//    commits: popups that the engine opens share their opener's scripts and message handler, and must
//    not be able to call as their opener;
//  - program -> page: one ordered inbox per web view, pulled by the page with a message whose reply is
//    the next batch (JSON text); raw bytes wait as one block per batch that the page fetches from
//    zeva-ipc://localhost/raw/<token> as an ArrayBuffer. A script message reply cannot carry an
//    ArrayBuffer in this engine, and a script literal would need an encoding; the custom scheme hands
//    the engine the bytes as they are.
//  - the page switches the program asks for: media plays without a user gesture; window.print() prints
//    without a dialog. Shared array buffers have no switch in this engine (it gives them to
//    cross-origin-isolated pages only).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/runtime.hpp"

namespace zeva::shell::gtk {

// The GTK runtime when a display can be opened ($DISPLAY or $WAYLAND_DISPLAY set and GTK initialises),
// else nullptr with the reason in *why. Call it on the main thread before anything else uses GTK; that
// thread must be the one that later calls run(). The web views keep cookies, storage and cache in
// `profile`; empty means the user's local application-data folder + "webview" (as AppPaths finds it).
std::unique_ptr<WindowRuntime> make_gtk_runtime_if_display(std::string* why = nullptr,
                                                           const std::filesystem::path& profile = {});

}  // namespace zeva::shell::gtk
