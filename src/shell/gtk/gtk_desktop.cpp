// The clipboard and the dialogs of the GTK runtime.
#include <fmt/format.h>

#include <cstring>

#include "shell/gtk/gtk_owned.hpp"
#include "shell/gtk/gtk_state.hpp"
#include "shell/modules/image_io.hpp"

namespace zeva::shell::gtk {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// An empty label, an unknown one or an entry without a widget gives null, and the dialog then
// opens without a parent.
GtkWindow* parent_of(State& st, const std::string& label) {
  WebWin* w = label.empty() ? nullptr : st.find(label);
  return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

struct MessageJob {
  std::vector<std::string> buttons;
  std::function<void(std::string)> done;
};

// Button indices serve as response ids: with buttons {"Yes", "No"}, response 1 gives "No". GTK's
// own ids are negative, such as the one for closing the dialog, and leave the label empty. The job
// is freed here, so this must run once per dialog. The dialog is destroyed before done runs, so
// the callback never sees it still open.
void on_message_response(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(p));
  std::string label;
  if (response >= 0 && size_t(response) < job->buttons.size()) label = job->buttons[size_t(response)];
  gtk_widget_destroy(GTK_WIDGET(dialog));
  job->done(std::move(label));
}

struct FileJob {
  bool multiple = false;
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

void on_file_response(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<FileJob> job(static_cast<FileJob*>(p));
  // Stays nullopt unless the user accepts, so a cancelled or closed dialog differs from a list of
  // files.
  std::optional<std::vector<std::string>> out;
  if (response == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      GStr name{static_cast<char*>(f->data)};
      out->emplace_back(name.str());
    }
    // Frees only the list cells; the names were each handed to a GStr in the loop.
    g_slist_free(files);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  job->done(std::move(out));
}

}  // namespace

Result<void> GtkRuntime::clipboard_write_text(const std::string& text) {
  gtk_clipboard_set_text(clipboard(), text.c_str(), gint(text.size()));
  // Asks the clipboard manager to keep the content after the program ends.
  gtk_clipboard_store(clipboard());
  return {};
}

Result<std::string> GtkRuntime::clipboard_read_text() {
  // GTK runs the main loop while it waits for the clipboard's owner, so other UI events can be
  // handled before this returns. Reading an image below waits the same way.
  GStr t{gtk_clipboard_wait_for_text(clipboard())};
  if (!t.p) return fail("read_text: the clipboard holds no text");
  return t.str();
}

Result<void> GtkRuntime::clipboard_write_image(const RgbaImage& image) {
  // The pixbuf reads width * 4 bytes per row for each row, so the buffer must match exactly: 2 x 3
  // pixels need 24 bytes. A shorter one would be read past its end.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return fail("write_image: malformed image");
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image staying
  // alive.
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  GObj<GdkPixbuf> pb(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4)));
  gtk_clipboard_set_image(clipboard(), pb.get());
  gtk_clipboard_store(clipboard());
  return {};
}

Result<RgbaImage> GtkRuntime::clipboard_read_image() {
  GObj<GdkPixbuf> pb(gtk_clipboard_wait_for_image(clipboard()));
  if (!pb) return fail("read_image: the clipboard holds no image");
  return rgba_of_pixbuf(pb.get());
}

Result<void> GtkRuntime::clipboard_clear() {
  gtk_clipboard_clear(clipboard());
  // gtk_clipboard_clear acts only on content this program owns. Setting empty text takes the
  // clipboard over, which also removes what another program had put there.
  gtk_clipboard_set_text(clipboard(), "", 0);
  return {};
}

// Returns once the dialog is shown; done is called later, from on_message_response. A kind other
// than "error" or "warning" is shown as information.
Result<void> GtkRuntime::show_message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
  GtkMessageType type = d.kind == "error" ? GTK_MESSAGE_ERROR : d.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The message goes through "%s" because GTK takes a printf format here, and a percent sign in
  // the text would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(*st_, d.parent), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  for (size_t i = 0; i < d.buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[i].c_str(), gint(i));
  if (!d.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto* job = new MessageJob{d.buttons, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), job);
  gtk_widget_show_all(dialog);
  return {};
}

Result<void> GtkRuntime::show_file_dialog(const FileDialog& d,
                                          std::function<void(std::optional<std::vector<std::string>>)> done) {
  // Saving wins when both save and directory are set.
  GtkFileChooserAction action = d.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.c_str(), parent_of(*st_, d.parent), action, "_Cancelar",
                                                  GTK_RESPONSE_CANCEL, d.save ? "_Salvar" : "_Abrir",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK does not allow multiple selection in save mode, so the flag is dropped there.
  gtk_file_chooser_set_select_multiple(chooser, d.multiple && !d.save);
  if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!d.default_path.empty()) {
    std::filesystem::path p(d.default_path);
    std::error_code ec;
    // With ec, a path that is missing or unreadable counts as not a directory instead of throwing.
    // Saving with "/tmp/a.pdf" then opens /tmp and suggests a.pdf, while opening uses only the
    // folder. A bare "a.pdf" leaves the folder as GTK chose it.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (d.save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  for (const auto& f : d.filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    // Extensions come without a dot: "pdf" becomes "*.pdf", while "*" stays as it is and matches
    // every file.
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, e == "*" ? "*" : ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, ff);
  }
  auto* job = new FileJob{d.multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), job);
  gtk_widget_show_all(dialog);
  return {};
}

}  // namespace zeva::shell::gtk
