// Printing a web view's page without a dialog.
#include <algorithm>

#include "shell/gtk/gtk_state.hpp"
#include "shell/recent_files_hook.hpp"

// A recent-files list that never writes its file: its "changed" handler, where GTK saves the list, does
// nothing. GTK's file printer adds the PDF it wrote to the list it gets (see recent_files_hook.cpp).
struct ZevaQuietRecent {
  GtkRecentManager parent;
};
struct ZevaQuietRecentClass {
  GtkRecentManagerClass parent_class;
};
G_DEFINE_TYPE(ZevaQuietRecent, zeva_quiet_recent, GTK_TYPE_RECENT_MANAGER)
static void zeva_quiet_recent_class_init(ZevaQuietRecentClass* k) {
  GTK_RECENT_MANAGER_CLASS(k)->changed = [](GtkRecentManager*) {};
}
static void zeva_quiet_recent_init(ZevaQuietRecent*) {}

namespace zeva::shell::gtk {
namespace {

// One print job without a dialog: its outcome goes to done once, when the engine reports the end.
struct PrintJob {
  std::function<void(Result<void>)> done;
  std::optional<std::string> error;
  GtkRecentManager* recent = nullptr;  // prints to a file: the list GTK's file printer gets
};

// The recent-files lists of the prints to a file in flight, each with a reference (GTK's thread only);
// the newest answers. Never destroyed: what is left at exit goes with the process, not after GTK.
std::vector<GtkRecentManager*>& file_prints() {
  static auto* prints = new std::vector<GtkRecentManager*>;
  return *prints;
}

void* recent_of_file_print() { return file_prints().empty() ? nullptr : file_prints().back(); }

// GTK's file printer adds the file to the list after it reported the end of the job, in the same turn
// of the main loop: the list answers until the next idle turn.
gboolean drop_file_print(gpointer recent) {
  std::erase(file_prints(), static_cast<GtkRecentManager*>(recent));
  g_object_unref(recent);
  return G_SOURCE_REMOVE;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer p) {
  auto* job = static_cast<PrintJob*>(p);
  job->error = error && error->message ? error->message : "print failed";
}

void on_print_finished(WebKitPrintOperation* op, gpointer p) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(p));
  g_signal_handlers_disconnect_by_data(op, p);
  auto done = std::move(job->done);
  Result<void> outcome = job->error ? Result<void>(fail(*job->error)) : Result<void>();
  GObj<WebKitPrintOperation> release(op);  // the reference start_print took
  if (job->recent) g_idle_add(drop_file_print, job->recent);
  if (done) done(std::move(outcome));
}

// The paper as the engine gets it. The engine of Debian 12's security updates draws nothing on a
// landscape page (the page comes out blank), so a landscape page is asked for as a portrait page on
// paper whose width and height are swapped, which the engine lays out correctly; the printer's side
// turns such a page to fit its paper as it turns any landscape document.
struct Paper {
  double width_mm, height_mm;
  double top_mm, bottom_mm, left_mm, right_mm;
};

Paper paper_of(const PrintSettings& s) {
  Paper p{};
  if (s.page_width_mm && s.page_height_mm && *s.page_width_mm > 0 && *s.page_height_mm > 0) {
    const double m = std::max(0.0, s.margin_mm);
    p = Paper{*s.page_width_mm, *s.page_height_mm, m, m, m, m};
  } else {
    std::unique_ptr<GtkPaperSize, Releaser<gtk_paper_size_free>> def(gtk_paper_size_new(nullptr));
    GtkPaperSize* d = def.get();
    p = Paper{gtk_paper_size_get_width(d, GTK_UNIT_MM), gtk_paper_size_get_height(d, GTK_UNIT_MM),
              gtk_paper_size_get_default_top_margin(d, GTK_UNIT_MM),
              gtk_paper_size_get_default_bottom_margin(d, GTK_UNIT_MM),
              gtk_paper_size_get_default_left_margin(d, GTK_UNIT_MM),
              gtk_paper_size_get_default_right_margin(d, GTK_UNIT_MM)};
  }
  // Turned a quarter clockwise: the portrait page's left edge becomes the top.
  if (s.landscape) p = Paper{p.height_mm, p.width_mm, p.left_mm, p.right_mm, p.bottom_mm, p.top_mm};
  return p;
}

}  // namespace

// Kiosk printing: a page's window.print() goes to the printer without a dialog.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer) {
  webkit_print_operation_print(op);
  return TRUE;
}

void start_print(WebKitWebView* view, const PrintSettings& s, std::function<void(Result<void>)> done) {
  GObj<GtkPrintSettings> owned_ps(gtk_print_settings_new());
  GtkPrintSettings* ps = owned_ps.get();
  if (!s.pdf_file.empty()) {
    GError* raw_err = nullptr;
    GStr uri(g_filename_to_uri(s.pdf_file.c_str(), nullptr, &raw_err));
    std::unique_ptr<GError, Releaser<g_error_free>> err(raw_err);
    if (!uri) {
      if (done) done(fail("the PDF file's address: " + std::string(err ? err->message : "not an absolute path")));
      return;
    }
    // GTK's own file printer, by the name GTK gives it in the user's language.
    gtk_print_settings_set_printer(ps, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
    gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set_n_copies(ps, 1);
  } else {
    if (!s.printer.empty()) gtk_print_settings_set_printer(ps, s.printer.c_str());
    gtk_print_settings_set_n_copies(ps, int(std::max<uint32_t>(1, s.copies)));
  }
  gtk_print_settings_set_orientation(ps, GTK_PAGE_ORIENTATION_PORTRAIT);
  GObj<GtkPageSetup> owned_setup(gtk_page_setup_new());
  GtkPageSetup* setup = owned_setup.get();
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  const Paper p = paper_of(s);
  std::unique_ptr<GtkPaperSize, Releaser<gtk_paper_size_free>> paper(
      gtk_paper_size_new_custom("zeva-page", "zeva-page", p.width_mm, p.height_mm, GTK_UNIT_MM));
  gtk_page_setup_set_paper_size(setup, paper.get());
  gtk_print_settings_set_paper_size(ps, paper.get());
  gtk_page_setup_set_top_margin(setup, p.top_mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, p.bottom_mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, p.left_mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, p.right_mm, GTK_UNIT_MM);
  // Backgrounds are a setting of the view; the engine prints no header or footer of its own, so
  // header_footer has nothing to switch here.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), s.backgrounds);
  WebKitPrintOperation* op = webkit_print_operation_new(view);  // released when it finishes
  webkit_print_operation_set_print_settings(op, ps);
  webkit_print_operation_set_page_setup(op, setup);
  auto* job = new PrintJob{std::move(done), std::nullopt};
  if (!s.pdf_file.empty()) {
    // The list lives in memory and is dropped in the idle turn after the job's end. Its file, beside the
    // PDF in the caller's temporary folder, is never read or written while GTK saves lists in their
    // "changed" handler; were that to change, a private folder is where it would be written. Were GTK's
    // file printer to add the file later than the turn in which it reports the end, the user's list
    // would get the entry again, and the print test sees it.
    const std::string list = (std::filesystem::path(s.pdf_file).parent_path() / "recently-used.xbel").string();
    job->recent = GTK_RECENT_MANAGER(g_object_new(zeva_quiet_recent_get_type(), "filename", list.c_str(), nullptr));
    file_prints().push_back(job->recent);
    shell::set_recent_manager_hook(&recent_of_file_print);
  }
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(op);
}

Result<void> GtkRuntime::print(const std::string& label, const PrintSettings& settings,
                               std::function<void(Result<void>)> done) {
  WebWin* w = TRY(get(label));
  start_print(w->view, settings, std::move(done));
  return {};
}

}  // namespace zeva::shell::gtk
