// Printing a web view's page without a dialog.
#include <algorithm>

#include "shell/gtk/gtk_state.hpp"

namespace zeva::shell::gtk {
namespace {

// One print job without a dialog: its outcome goes to done once, when the engine reports the end.
struct PrintJob {
  std::function<void(Result<void>)> done;
  std::optional<std::string> error;
};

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
  if (done) done(std::move(outcome));
}

}  // namespace

// Kiosk printing: a page's window.print() goes to the printer without a dialog.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer) {
  webkit_print_operation_print(op);
  return TRUE;
}

void start_print(WebKitWebView* view, const PrintSettings& s, std::function<void(Result<void>)> done) {
  WebKitPrintOperation* op = webkit_print_operation_new(view);  // released when it finishes
  GObj<GtkPrintSettings> owned_ps(gtk_print_settings_new());
  GtkPrintSettings* ps = owned_ps.get();
  if (!s.printer.empty()) gtk_print_settings_set_printer(ps, s.printer.c_str());
  gtk_print_settings_set_n_copies(ps, int(std::max<uint32_t>(1, s.copies)));
  GtkPageOrientation orientation = s.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
  gtk_print_settings_set_orientation(ps, orientation);
  GObj<GtkPageSetup> owned_setup(gtk_page_setup_new());
  GtkPageSetup* setup = owned_setup.get();
  gtk_page_setup_set_orientation(setup, orientation);
  if (s.page_width_mm && s.page_height_mm && *s.page_width_mm > 0 && *s.page_height_mm > 0) {
    std::unique_ptr<GtkPaperSize, Releaser<gtk_paper_size_free>> paper(
        gtk_paper_size_new_custom("zeva-page", "zeva-page", *s.page_width_mm, *s.page_height_mm, GTK_UNIT_MM));
    gtk_page_setup_set_paper_size(setup, paper.get());
    gtk_print_settings_set_paper_size(ps, paper.get());
    double m = std::max(0.0, s.margin_mm);
    gtk_page_setup_set_top_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, m, GTK_UNIT_MM);
  }
  // Backgrounds are a setting of the view; the engine prints no header or footer of its own, so
  // header_footer has nothing to switch here.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), s.backgrounds);
  webkit_print_operation_set_print_settings(op, ps);
  webkit_print_operation_set_page_setup(op, setup);
  auto* job = new PrintJob{std::move(done), std::nullopt};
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
