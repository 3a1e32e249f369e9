// The modal dialogs of the GTK host: message boxes and the folder chooser, owned by the host's window.
#include "ui/GtkHost.h"

namespace zk {
namespace ui {

namespace {

void SetDirectionDeep(GtkWidget* w, GtkTextDirection dir) {
  gtk_widget_set_direction(w, dir);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* child, gpointer d) { SetDirectionDeep(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(d))); },
        GINT_TO_POINTER(dir));
  }
}

// The caller's text, or the English one when it has none.
const char* Label(const std::string& text, const char* english) { return text.empty() ? english : text.c_str(); }

}  // namespace

MsgResult GtkHost::MessageBox(const MessageBoxParams& p) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (p.icon) {
    case MsgIcon::kInformation: type = GTK_MESSAGE_INFO; break;
    case MsgIcon::kWarning: type = GTK_MESSAGE_WARNING; break;
    case MsgIcon::kQuestion: type = GTK_MESSAGE_QUESTION; break;
    case MsgIcon::kError: type = GTK_MESSAGE_ERROR; break;
    case MsgIcon::kNone: break;
  }
  GtkWidget* dialog = gtk_message_dialog_new(window_ && !destroyed_ ? GTK_WINDOW(window_) : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE,
                                             "%s", p.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), p.caption.c_str());
  const DialogTexts& t = dialogTexts_;
  auto add = [&](const char* label, MsgResult r) { gtk_dialog_add_button(GTK_DIALOG(dialog), label, static_cast<int>(r)); };
  MsgResult onClose = MsgResult::kNone;  // what closing the box answers; kNone: it cannot be closed
  MsgResult def = MsgResult::kOk;
  switch (p.buttons) {
    case MsgButtons::kOk:
      add(Label(t.ok, "_OK"), MsgResult::kOk);
      onClose = MsgResult::kOk;
      break;
    case MsgButtons::kOkCancel:
      add(Label(t.ok, "_OK"), MsgResult::kOk);
      add(Label(t.cancel, "_Cancel"), MsgResult::kCancel);
      onClose = MsgResult::kCancel;
      break;
    case MsgButtons::kYesNo:
      add(Label(t.yes, "_Yes"), MsgResult::kYes);
      add(Label(t.no, "_No"), MsgResult::kNo);
      def = MsgResult::kYes;
      break;
    case MsgButtons::kAbortRetryIgnore:
      add(Label(t.abort, "_Abort"), MsgResult::kAbort);
      add(Label(t.retry, "_Retry"), MsgResult::kRetry);
      add(Label(t.ignore, "_Ignore"), MsgResult::kIgnore);
      def = MsgResult::kRetry;
      break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(def));
  if (onClose == MsgResult::kNone) gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  if (p.rtl) SetDirectionDeep(dialog, GTK_TEXT_DIR_RTL);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  skin_.CancelMouse();
  // Our own reference keeps the dialog valid even when its parent's destruction destroys it.
  g_object_ref_sink(dialog);
  MsgResult result = MsgResult::kNone;
  while (true) {
    int r = gtk_dialog_run(GTK_DIALOG(dialog));
    if (r >= static_cast<int>(MsgResult::kOk) && r <= static_cast<int>(MsgResult::kNo)) {
      result = static_cast<MsgResult>(r);
      break;
    }
    if (r == GTK_RESPONSE_NONE) break;  // destroyed with its parent
    if (onClose != MsgResult::kNone) {
      result = onClose;
      break;
    }
    // Yes/No and Abort/Retry/Ignore need one of their buttons; Escape and the close request are ignored.
  }
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return result;
}

bool GtkHost::ChooseFolder(const std::string& title, std::string& path) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_ && !destroyed_ ? GTK_WINDOW(window_) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  Label(dialogTexts_.cancel, "_Cancel"), GTK_RESPONSE_CANCEL,
                                                  Label(dialogTexts_.select, "_Select"), GTK_RESPONSE_ACCEPT, nullptr);
  if (dialogTexts_.rtl) SetDirectionDeep(dialog, GTK_TEXT_DIR_RTL);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_object_ref_sink(dialog);
  skin_.CancelMouse();
  bool chosen = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  if (chosen) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    path = name ? name : "";  // a folder without a local path (a remote location) gives ""
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return chosen;
}

}  // namespace ui
}  // namespace zk
