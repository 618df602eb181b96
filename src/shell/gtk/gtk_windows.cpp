// Windows and web views of the GTK runtime: creation, the engine's load and window signals, popups,
// window operations and scripts.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/url.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace zeva::shell::gtk {
namespace {

LoadError load_error_of(const GError* e) {
  if (!e) return LoadError::Other;
  if (e->domain == WEBKIT_NETWORK_ERROR) {
    if (e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return LoadError::Cancelled;
    return LoadError::Network;
  }
  if (e->domain == WEBKIT_POLICY_ERROR) return LoadError::Cancelled;
  if (e->domain == G_TLS_ERROR) return LoadError::Tls;
  if (e->domain == G_RESOLVER_ERROR) return LoadError::NotResolved;
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CANCELLED:
        return LoadError::Cancelled;
      case G_IO_ERROR_TIMED_OUT:
        return LoadError::Timeout;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return LoadError::CannotConnect;
      default:
        return LoadError::Network;
    }
  }
  return LoadError::Other;
}

void report_load(WebWin& w, PageLoadEvent ev) {
  if (w.st->host) w.st->host->on_page_load(ev);
}

void report(WebWin& w, LoadPhase phase) {
  report_load(w, PageLoadEvent{w.label, w.nav.url, phase, std::nullopt, LoadError::None, {}, w.nav.id});
}

void drop_resource(WebWin& w) {
  if (w.nav.resource) g_signal_handlers_disconnect_by_data(w.nav.resource.get(), &w);
  w.nav.resource.reset();
}

// The program is asked about a navigation when it starts and at each redirect, with that navigation's
// own address and id. A refusal holds for the rest of that navigation only: its document response is
// ignored (on_decide_policy), which ends it and nothing else. Nothing is stopped on the view as a
// whole, since by then the view may already run a newer navigation that the program asked for.
void judge(WebWin& w, bool redirect) {
  TopNavigation& n = w.nav;
  if (n.refused || !w.st->host) return;
  if (w.st->host->on_navigation(NavigationRequest{w.label, n.url, redirect, n.id})) return;
  n.refused = true;
  logf(Level::Info, kTarget, "navigation of `{}` to {} refused by the program", w.label, n.url);
}

// Started goes out once the navigation's address is known: when the engine names its main resource,
// or at its next step when it has none (a blank page, a page kept in memory for going back).
void report_started(WebWin& w, const std::string& url) {
  TopNavigation& n = w.nav;
  if (!n.id || n.reported) return;
  n.reported = true;
  if (!url.empty()) n.url = url;
  // The navigation that carries the program's request starts with the engine's form of its address;
  // any other that starts while the request has none took its place.
  if (w.asked && !w.asked->navigation) {
    if (n.url == w.asked->url) w.asked->navigation = n.id;
    else w.asked->replaced = true;
  }
  report(w, LoadPhase::Started);
  judge(w, false);
}

constexpr int kMaxResumes = 3;

void ask_engine(WebWin& w, const ProgramAsk& a) {
  if (a.html) webkit_web_view_load_html(w.view, a.html->c_str(), nullptr);
  else webkit_web_view_load_uri(w.view, a.url.c_str());
}

// A navigation ends without a document. The program's own navigation, replaced by a newer one, waits
// for what replaced it; ended any other way (refused, failed) it has had its answer. A refused
// navigation that stood in the way of the program's request hands the window back to that request.
void navigation_ended(WebWin& w, bool may_resume) {
  TopNavigation& n = w.nav;
  if (!w.asked || !n.id || n.committed) return;
  ProgramAsk& a = *w.asked;
  if (a.navigation == n.id) {
    if (w.load_error != LoadError::Cancelled || n.refused) return w.asked.reset();
    a.navigation = 0;
    a.replaced = true;
    return;
  }
  if (!may_resume || !n.refused || a.navigation != 0 || !a.replaced) return;
  if (a.resumed >= kMaxResumes) {
    logf(Level::Warn, kTarget, "page of `{}` keeps leaving for refused addresses: {} is not asked for again", w.label, a.url);
    w.asked.reset();
    return;
  }
  ++a.resumed;
  a.replaced = false;
  logf(Level::Info, kTarget, "navigation of `{}` to {} asked for again: a refused navigation had replaced it", w.label, a.url);
  ask_engine(w, a);
}

void report_redirect(WebWin& w, const std::string& url) {
  TopNavigation& n = w.nav;
  if (!n.id || n.committed || url.empty()) return;
  if (!n.reported) return report_started(w, url);
  if (url == n.url) return;
  n.url = url;
  report(w, LoadPhase::Redirected);
  judge(w, true);
}

// A navigation that the engine replaced without reporting its end ends before the newer one starts.
void finish_open_navigation(WebWin& w) {
  TopNavigation& n = w.nav;
  w.load_error = LoadError::Cancelled;
  navigation_ended(w, false);
  if (n.id && n.reported)
    report_load(w, PageLoadEvent{w.label, n.committed ? w.committed_url : n.url, LoadPhase::Finished, std::nullopt,
                                 LoadError::Cancelled, "replaced by a newer navigation", n.id});
  drop_resource(w);
  n = TopNavigation{};
}

void on_resource_sent(WebKitWebResource* resource, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (!redirected || w->nav.resource.get() != resource) return;
  const char* uri = webkit_uri_request_get_uri(request);
  report_redirect(*w, uri ? uri : "");
}

// The engine names the top frame's document request of the navigation in progress: its address is the
// navigation's, whatever the view's address says meanwhile.
void on_resource_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (!w->nav.id || resource != webkit_web_view_get_main_resource(view) || resource == w->nav.resource.get()) return;
  drop_resource(*w);
  w->nav.resource = g_ref(resource);
  g_signal_connect(resource, "sent-request", G_CALLBACK(on_resource_sent), w);
  const char* uri = webkit_web_resource_get_uri(resource);
  report_redirect(*w, uri ? uri : "");
}

// Navigation decisions come for every frame and the engine does not say which: they only give the
// address of a navigation that has no document request of its own (a blank page). The response of the
// top frame's document is where a refused navigation is held for sure: ignoring it ends that
// navigation alone (the load fails as cancelled) and keeps its document from committing.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    w->last_action_url = uri ? uri : "";
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(rd);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string url = uri ? uri : "";
  TopNavigation& n = w->nav;
  if (!n.id) {
    // A document the engine never said it started: judged on its own all the same.
    bool ok = !w->st->host || w->st->host->on_navigation(NavigationRequest{w->label, url, false, 0});
    if (ok) return FALSE;
    logf(Level::Info, kTarget, "navigation of `{}` to {} refused by the program", w->label, url);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // A main resource that the engine started over within the navigation is still the navigation's.
  if (WebKitWebResource* mr = webkit_web_view_get_main_resource(view); mr && mr != n.resource.get())
    on_resource_started(view, mr, nullptr, w);
  report_redirect(*w, url);
  if (!n.refused) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  TopNavigation& n = w->nav;
  auto view_uri = [view] {
    const char* uri = webkit_web_view_get_uri(view);
    return std::string(uri ? uri : "");
  };
  switch (ev) {
    case WEBKIT_LOAD_STARTED:
      finish_open_navigation(*w);
      w->load_error = LoadError::None;
      w->load_error_text.clear();
      w->tls_failed = false;
      n.id = ++st->navigations;
      // Until the engine names the document request: the navigation it decided last.
      n.url = w->last_action_url;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      // The main resource reports each redirect with its address; without one, the view's address.
      if (!n.resource) report_redirect(*w, view_uri());
      break;
    case WEBKIT_LOAD_COMMITTED: {
      if (n.resource) {
        const char* uri = webkit_web_resource_get_uri(n.resource.get());
        report_redirect(*w, uri ? uri : "");
      }
      if (n.id && !n.reported) report_started(*w, n.url.empty() ? view_uri() : n.url);
      if (n.refused) logf(Level::Warn, kTarget, "page of `{}` at {} committed with no response to refuse", w->label, n.url);
      w->asked.reset();
      // A new document: what waited for the old one can no longer reach it.
      w->committed_url = n.id ? n.url : view_uri();
      // Unique across windows: an answer for a closed window's page never reaches a new window that
      // took the same label.
      w->generation = ++st->documents;
      w->inbox.clear();
      drop_waiting(*w, "page replaced");
      st->release_answers(*w);
      arm_page(*w);
      n.committed = true;
      if (n.id) report(*w, LoadPhase::Committed);
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      if (!n.id) break;
      if (!n.reported) report_started(*w, n.url.empty() ? view_uri() : n.url);
      // A load that committed reports the document it committed.
      PageLoadEvent e{w->label, n.committed ? w->committed_url : n.url, LoadPhase::Finished, std::nullopt,
                      w->load_error, w->load_error_text, n.id};
      WebKitWebResource* res = n.resource ? n.resource.get() : webkit_web_view_get_main_resource(view);
      WebKitURIResponse* resp = res && n.committed ? webkit_web_resource_get_response(res) : nullptr;
      guint status = resp ? webkit_uri_response_get_status_code(resp) : 0;
      if (e.error == LoadError::None) {
        if (status > 0) e.http_status = static_cast<int>(status);
        if (status >= 400) {
          e.error = LoadError::Http;
          e.error_text = fmt::format("HTTP {}", status);
        }
      }
      navigation_ended(*w, true);
      drop_resource(*w);
      n = TopNavigation{};
      report_load(*w, e);
      break;
    }
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->nav.id && !w->nav.reported && uri) report_started(*w, uri);
  w->load_error = w->tls_failed ? LoadError::Tls : load_error_of(error);
  w->load_error_text = error && error->message ? error->message : "load failed";
  // Said once here, so that a window that shows nothing tells why (a replaced navigation is no failure).
  // An address under ".invalid" never loads by its definition; the program warns of it at its start.
  if (w->load_error != LoadError::Cancelled)
    logf(uri && net::under_invalid_domain(uri) ? Level::Info : Level::Warn, kTarget, "page of `{}` did not load {}: {}",
         w->label, uri ? uri : "", w->load_error_text);
  // No engine error page: the program shows its own pages (the offline page of the main window).
  return TRUE;
}

gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  w->tls_failed = true;
  w->load_error = LoadError::Tls;
  w->load_error_text = "TLS certificate not trusted";
  return FALSE;
}

void on_popup_ready(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_show_all(top);
}

// Each document of a popup: its page library (the engine shares the opener's scripts with it) is told
// that it will never get a key, so that its calls fail at once instead of waiting for ever.
void on_popup_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_COMMITTED) refuse_page_calls(view, "a popup window cannot call the program");
}

void on_popup_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  NewWindowDecision d = st->host ? st->host->on_new_window(NewWindowRequest{w->label, url}) : NewWindowDecision::Deny;
  if (d == NewWindowDecision::OpenInOpener) {
    if (!url.empty()) webkit_web_view_load_uri(view, url.c_str());
    return nullptr;
  }
  if (d != NewWindowDecision::Allow) return nullptr;
  // A popup (a sign-in page) keeps its opener relation, and with it the opener's scripts and message
  // handler (the engine shares them between related views). Its relay is never given a document key
  // (arm_page), so its page cannot call the program as the opener.
  auto* popup = GTK_WIDGET(webkit_web_view_new_with_related_view(view));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 700);
  gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(win), popup);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
  g_signal_connect(popup, "load-changed", G_CALLBACK(on_popup_load), nullptr);
  return popup;
}

void on_view_close(WebKitWebView*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->window) gtk_widget_destroy(w->window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::CloseRequested});
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  g_signal_handlers_disconnect_by_data(w->window, w);
  w->window = nullptr;
  w->st->window_gone(w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) w->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Focused});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Unfocused});
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  bool moved = e->x != w->last_x || e->y != w->last_y;
  bool resized = e->width != w->last_w || e->height != w->last_h;
  w->last_x = e->x, w->last_y = e->y, w->last_w = e->width, w->last_h = e->height;
  if (w->st->host && moved) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Moved});
  if (w->st->host && resized) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Resized});
  return FALSE;
}

struct EvalJob {
  std::weak_ptr<State> st;
  std::function<void(Result<Json>)> done;
};

// A request of the program, right after the engine took it: the view's address is then the engine's
// form of the requested address.
ProgramAsk asked_of(WebKitWebView* view, std::optional<std::string> html) {
  const char* uri = webkit_web_view_get_uri(view);
  return ProgramAsk{uri ? uri : "", std::move(html), 0, false, 0};
}

void on_eval_done(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(p));
  g_autoptr(GError) err = nullptr;
  GObj<JSCValue> v(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err));
  if (!v) {
    job->done(fail(err && err->message ? err->message : "script failed"));
    return;
  }
  Json out = nullptr;
  if (!jsc_value_is_undefined(v.get()) && !jsc_value_is_null(v.get())) {
    GStr j(jsc_value_to_json(v.get(), 0));
    if (j) out = json_parse(j.c_str()).value_or(Json(nullptr));
  }
  job->done(std::move(out));
}

}  // namespace

void State::window_gone(WebWin* w) {
  drop_waiting(*w, "web view closed");
  drop_resource(*w);
  release_answers(*w);
  std::string label = w->label;
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  if (w->ucm) g_signal_handlers_disconnect_by_data(w->ucm.get(), w);
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == w) {
      windows.erase(it);
      break;
    }
  }
  if (host) host->on_window_event(WindowEvent{label, WindowEventKind::Destroyed});
}

Result<void> GtkRuntime::create_window(const config::WindowConfig& cfg, const WebviewInit& init) {
  if (st_->find(cfg.label)) return fail(fmt::format("a window with label `{}` already exists", cfg.label));
  auto w = std::make_unique<WebWin>();
  w->st = st_.get();
  w->label = cfg.label;
  w->cfg = cfg;
  w->invoke_key = init.invoke_key;

  install_page_scripts(*w, init);

  GObj<WebKitSettings> settings(webkit_settings_new());
  if (cfg.user_agent) webkit_settings_set_user_agent(settings.get(), cfg.user_agent->c_str());
  // The browser switches the program asks for: media without a user gesture, printing without a
  // dialog (the print handler below). Shared array buffers have no switch in this engine.
  webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // Diagnostics: the pages' console on standard output.
  if (const char* c = std::getenv("ZEVA_WEBVIEW_CONSOLE"); c && std::string_view(c) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st_->context.get(),
                                            "user-content-manager", w->ucm.get(), "settings", settings.get(),
                                            "is-ephemeral", cfg.incognito ? TRUE : FALSE, nullptr));
  w->view = view;
  if (cfg.background_color) {
    GdkRGBA c{cfg.background_color->r / 255.0, cfg.background_color->g / 255.0, cfg.background_color->b / 255.0,
              cfg.background_color->a / 255.0};
    webkit_web_view_set_background_color(view, &c);
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), int(std::lround(cfg.width)), int(std::lround(cfg.height)));
  if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
    GdkGeometry g{};
    int mask = 0;
    if (cfg.min_width || cfg.min_height) {
      g.min_width = int(std::lround(cfg.min_width.value_or(1)));
      g.min_height = int(std::lround(cfg.min_height.value_or(1)));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
      g.max_width = int(std::lround(cfg.max_width.value_or(G_MAXSHORT)));
      g.max_height = int(std::lround(cfg.max_height.value_or(G_MAXSHORT)));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GdkWindowHints(mask));
  }
  gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
  gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
  // A window that cannot be resized takes its content's requested size, not the default size.
  if (!cfg.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), int(std::lround(cfg.width)), int(std::lround(cfg.height)));
  gtk_window_set_deletable(GTK_WINDOW(win), cfg.closable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), cfg.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(win), cfg.always_on_top);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), cfg.focus);
  if (cfg.x && cfg.y) gtk_window_move(GTK_WINDOW(win), int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
  else if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  w->fullscreen = cfg.fullscreen;
  if (cfg.background_color) {
    // The window shows this colour until the page paints.
    GObj<GtkCssProvider> css(gtk_css_provider_new());
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", cfg.background_color->r,
                                   cfg.background_color->g, cfg.background_color->b, cfg.background_color->a / 255.0);
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  WebWin* raw = w.get();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), raw);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(view, "print", G_CALLBACK(on_print), raw);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), raw);
  st_->windows.push_back(std::move(w));

  // Realized even while hidden, so that the page loads and runs before the first show.
  gtk_widget_realize(win);
  if (cfg.visible) {
    gtk_widget_show(win);
    if (cfg.x && cfg.y) gtk_window_move(GTK_WINDOW(win), int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
  }
  std::string url = cfg.url.empty() ? "about:blank" : cfg.url;
  webkit_web_view_load_uri(view, url.c_str());
  raw->asked = asked_of(view, std::nullopt);
  return {};
}

std::vector<std::string> GtkRuntime::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : st_->windows) out.push_back(w->label);
  return out;
}

Result<void> GtkRuntime::close_window(const std::string& label) {
  WebWin* w = TRY(get(label));
  if (w->window) gtk_widget_destroy(w->window);
  return {};
}

Result<void> GtkRuntime::show(const std::string& label) {
  WebWin* w = TRY(get(label));
  w->hidden_as_minimized = false;
  gtk_widget_show(w->window);
  if (w->cfg.x && w->cfg.y && w->last_w == 0) gtk_window_move(GTK_WINDOW(w->window), int(*w->cfg.x), int(*w->cfg.y));
  return {};
}

Result<void> GtkRuntime::hide(const std::string& label) {
  WebWin* w = TRY(get(label));
  gtk_widget_hide(w->window);
  return {};
}

Result<void> GtkRuntime::set_focus(const std::string& label) {
  WebWin* w = TRY(get(label));
  // Focus never shows a hidden window (present() would map it).
  if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

Result<void> GtkRuntime::unminimize(const std::string& label) {
  WebWin* w = TRY(get(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  // Minimized where nothing could iconify it (gtk_window_ops.cpp): shown again.
  if (w->hidden_as_minimized) {
    w->hidden_as_minimized = false;
    gtk_widget_show(w->window);
  }
  return {};
}

Result<bool> GtkRuntime::is_visible(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return gtk_widget_get_visible(w->window) ? true : false;
}

Result<void> GtkRuntime::set_decorations(const std::string& label, bool on) {
  WebWin* w = TRY(get(label));
  gtk_window_set_decorated(GTK_WINDOW(w->window), on);
  return {};
}

Result<void> GtkRuntime::set_always_on_top(const std::string& label, bool on) {
  WebWin* w = TRY(get(label));
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
  w->cfg.always_on_top = on;
  return {};
}

Result<void> GtkRuntime::set_maximized(const std::string& label, bool on) {
  WebWin* w = TRY(get(label));
  if (on) gtk_window_maximize(GTK_WINDOW(w->window));
  else gtk_window_unmaximize(GTK_WINDOW(w->window));
  return {};
}

Result<bool> GtkRuntime::is_maximized(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return gtk_window_is_maximized(GTK_WINDOW(w->window)) ? true : false;
}

Result<void> GtkRuntime::set_fullscreen(const std::string& label, bool on) {
  WebWin* w = TRY(get(label));
  if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
  else gtk_window_unfullscreen(GTK_WINDOW(w->window));
  w->fullscreen = on;
  return {};
}

Result<bool> GtkRuntime::is_fullscreen(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return w->fullscreen;
}

Result<void> GtkRuntime::set_size(const std::string& label, LogicalSize s) {
  WebWin* w = TRY(get(label));
  if (!(s.width > 0 && s.height > 0)) return fail("window size must be positive");
  int wd = int(std::lround(s.width)), ht = int(std::lround(s.height));
  if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(GTK_WIDGET(w->view), wd, ht);
  gtk_window_resize(GTK_WINDOW(w->window), wd, ht);
  return {};
}

Result<LogicalSize> GtkRuntime::size(const std::string& label) const {
  WebWin* w = TRY(get(label));
  int wd = 0, ht = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &wd, &ht);
  return LogicalSize{double(wd), double(ht)};
}

Result<void> GtkRuntime::set_position(const std::string& label, LogicalPosition p) {
  WebWin* w = TRY(get(label));
  // Remembered, so that a hidden window shown later lands there too.
  w->cfg.x = p.x;
  w->cfg.y = p.y;
  gtk_window_move(GTK_WINDOW(w->window), int(std::lround(p.x)), int(std::lround(p.y)));
  return {};
}

Result<LogicalPosition> GtkRuntime::position(const std::string& label) const {
  WebWin* w = TRY(get(label));
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return LogicalPosition{double(x), double(y)};
}

Result<void> GtkRuntime::navigate(const std::string& label, const std::string& url) {
  WebWin* w = TRY(get(label));
  if (url.empty()) return fail("empty address");
  webkit_web_view_load_uri(w->view, url.c_str());
  w->asked = asked_of(w->view, std::nullopt);
  return {};
}

Result<void> GtkRuntime::load_html(const std::string& label, const std::string& html) {
  WebWin* w = TRY(get(label));
  webkit_web_view_load_html(w->view, html.c_str(), nullptr);
  w->asked = asked_of(w->view, html);
  return {};
}

Result<void> GtkRuntime::center(const std::string& label) {
  WebWin* w = TRY(get(label));
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(w->window); gw && gtk_widget_get_visible(w->window))
    mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return fail("center: no monitor");
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  int wd = 0, ht = 0;
  gtk_window_get_size(win, &wd, &ht);
  int x = area.x + (area.width - wd) / 2, y = area.y + (area.height - ht) / 2;
  w->cfg.x = x;
  w->cfg.y = y;
  gtk_window_move(win, x, y);
  return {};
}

Result<void> GtkRuntime::set_skip_taskbar(const std::string& label, bool skip) {
  WebWin* w = TRY(get(label));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), skip);
  w->cfg.skip_taskbar = skip;
  return {};
}

Result<std::string> GtkRuntime::url(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return w->committed_url;
}

Result<void> GtkRuntime::eval(const std::string& label, const std::string& script) {
  WebWin* w = TRY(get(label));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

Result<void> GtkRuntime::eval_with_result(const std::string& label, const std::string& script,
                                          std::function<void(Result<Json>)> done) {
  WebWin* w = TRY(get(label));
  auto* job = new EvalJob{st_, std::move(done)};
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      on_eval_done, job);
  return {};
}

}  // namespace zeva::shell::gtk
