// File choosers (GtkFileChooserNative: the desktop's portal where there is one, GTK's own dialog
// otherwise) and message boxes (GtkMessageDialog). Both are shown without a nested loop; the answer is
// handed on from their "response", and a dialog that goes away without one answers "cancelled".
#include <gtk/gtk.h>

#include <memory>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "util/ascii.hpp"

namespace quillmere::framework::gtk {

namespace {

// The answer of one dialog, given exactly once.
template <class T>
struct Answer {
  std::function<void(T)> done;
  T cancelled;
  void give(T value) {
    if (!done) return;
    auto fn = std::move(done);
    done = nullptr;
    fn(std::move(value));
  }
  ~Answer() { give(std::move(cancelled)); }
};

using FileAnswer = Answer<std::vector<std::filesystem::path>>;
using MessageAnswer = Answer<bool>;

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* answer = static_cast<FileAnswer*>(data);
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      chosen.emplace_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  answer->give(std::move(chosen));
  // The reference taken when the chooser was made; the answer goes with it.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  static_cast<MessageAnswer*>(data)->give(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void delete_file_answer(gpointer data) { delete static_cast<FileAnswer*>(data); }
void delete_message_answer(gpointer data) { delete static_cast<MessageAnswer*>(data); }

}  // namespace

GtkWindow* GtkBackend::toplevel(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second->gtk_window();
}

void GtkBackend::show_file_dialog(const FileDialogRequest& request,
                                  std::function<void(std::vector<std::filesystem::path>)> done) {
  assert_main("show_file_dialog");
  GtkWindow* parent = toplevel(request.parent_label);
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.mode == FileDialogRequest::Mode::Save)
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
  else if (request.directory)
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  if (request.mode == FileDialogRequest::Mode::Open)
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  else
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      if (util::ascii_upper(ext) != ext) gtk_file_filter_add_pattern(f, ("*." + util::ascii_upper(ext)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
  }

  if (request.default_path) {
    const auto& p = *request.default_path;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (request.mode == FileDialogRequest::Mode::Save && !p.filename().empty())
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec))
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }

  auto* answer = new FileAnswer{std::move(done), {}};
  g_object_set_data_full(G_OBJECT(native), "quillmere-answer", answer, delete_file_answer);
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkBackend::show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> done) {
  assert_main("show_message_dialog");
  GtkWindow* parent = toplevel(request.parent_label);
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.kind == MessageDialogRequest::Kind::Warning) type = GTK_MESSAGE_WARNING;
  if (request.kind == MessageDialogRequest::Kind::Error) type = GTK_MESSAGE_ERROR;
  auto flags = parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (request.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.empty() ? "确定" : request.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* answer = new MessageAnswer{std::move(done), false};
  // Freed with the widget: a dialog destroyed without a response (its parent closed) answers false.
  g_object_set_data_full(G_OBJECT(dialog), "quillmere-answer", answer, delete_message_answer);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), answer);
  gtk_widget_show(dialog);
}

}  // namespace quillmere::framework::gtk
