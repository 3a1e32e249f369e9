/*
 * Publishes the taskbar progress on Linux as a launcher-entry Update signal on the session bus.
 * Create builds the application URI and its object path and tries to connect at once; Attach calls
 * Connect again, so a failed first try gets one more chance. SetState and SetValue end in Publish,
 * which does nothing while connection_ is null and otherwise sends progress, visibility and
 * urgency together. The destructor flushes queued signals before it drops the connection.
 */
#include "system/TaskbarProgress.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "log/Log.h"
#include "system/DesktopEntry.h"
#include "system/ProcessServices.h"

namespace {

GDBusConnection* Bus(void* connection) { return static_cast<GDBusConnection*>(connection); }

}  // namespace

std::unique_ptr<TaskbarProgress> TaskbarProgress::Create(const std::string& desktopId) {
  const std::string id = desktopId.empty() ? zk::DesktopAppId() : desktopId;
  std::unique_ptr<TaskbarProgress> progress(new TaskbarProgress("application://" + id + ".desktop"));
  progress->Connect();
  return progress;
}

TaskbarProgress::TaskbarProgress(std::string appUri) : appUri_(std::move(appUri)) {
  // The object path ends in the decimal g_str_hash of the whole URI, so the same URI always gives
  // the same path.
  objectPath_ = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(appUri_.c_str()));
}

TaskbarProgress::~TaskbarProgress() {
  if (connection_) {
    // Signals are queued to GIO's worker; let the last ones leave before the connection goes.
    g_dbus_connection_flush_sync(Bus(connection_), nullptr, nullptr);
    g_object_unref(Bus(connection_));
  }
}

void TaskbarProgress::Connect() {
  if (connection_) return;
  std::string address;
  auto busIn = [&address](const std::string& runtime) {
    const std::string socket = runtime + "/bus";
    struct stat st {};
    // address is set only when <runtime>/bus exists and is a socket; the lambda's result says
    // whether it was set.
    if (!runtime.empty() && ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) address = "unix:path=" + socket;
    return !address.empty();
  };
  zk::DesktopUser user;
  // The search order is the environment's address as given, then the runtime folder's socket, then
  // the desktop user's /run/user/<uid>/bus; the XDG branch has an empty body because busIn has
  // already filled address.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && busIn(runtime)) {
  } else if (zk::GetDesktopUser(user)) {
    // Root for a desktop user: the indicator belongs on that user's bus.
    busIn("/run/user/" + std::to_string(user.uid));
  }
  if (address.empty()) {
    LOG_INFO("no session bus: taskbar progress stays off");
    return;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    LOG_INFO("session bus %s unavailable: %s", address.c_str(), error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  // The bus going away must not end the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  connection_ = bus;
}

void TaskbarProgress::Publish() {
  if (!connection_) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress_));
  // For example, kError at 0.4 sends progress 0.4, progress-visible true and urgent true, while
  // kNoProgress sends progress-visible false whatever the progress is.
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(state_ != kNoProgress));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(state_ == kError || state_ == kPaused));
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(Bus(connection_), nullptr, objectPath_.c_str(), "com.canonical.Unity.LauncherEntry",
                                     "Update", g_variant_new("(sa{sv})", appUri_.c_str(), &props), &error)) {
    LOG_INFO("taskbar progress signal failed: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}
