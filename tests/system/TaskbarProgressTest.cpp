// The launcher-entry signals, observed on a private session bus that the test starts.
#include "system/TaskbarProgress.h"
#include "system/DesktopEntry.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "ProcessTestUtil.h"

// posix_spawnp takes the environment explicitly; passing environ gives the daemon the test's own
// environment.
extern char** environ;

namespace {

// One received Update signal: the object path and application URI, plus the three properties read
// from its dictionary.
struct Update {
  std::string path;
  std::string uri;
  // g_variant_lookup leaves the target unchanged when a key is missing, so -1 stays when the
  // signal has no "progress", and that can never match a real value from 0 to 1.
  double progress = -1;
  bool visible = false;
  bool urgent = false;
};

// A session bus of our own: dbus-daemon started with the session configuration, its address read
// from its first line of output.
class PrivateBus {
 public:
  // On any failure address_ stays empty, and the tests check for that before using the bus.
  PrivateBus() {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon except the write end duplicated onto its
    // standard output, because dup2 makes that copy without close-on-exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address"), nullptr};
    // Setting pid_ to -1 on failure skips both the read loop and the kill in the destructor.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reads one byte at a time up to the first newline, so nothing past the address line is
    // consumed and the newline itself is not kept.
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  // SIGTERM followed by waitpid reaps the daemon, so no bus process outlives the test.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Subscribes to LauncherEntry Update signals on a main context of its own and collects them; they
// are only dispatched while WaitFor or the destructor iterates that context.
class Observer {
 public:
  explicit Observer(const std::string& address) {
    context_ = g_main_context_new();
    // While context_ is the thread default, the connection and the subscription attach their
    // callbacks to it rather than to the global context; it is popped again once setup is done.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      // The null sender, object path and argument filters match every sender and path, so updates
      // from any launcher entry are collected.
      subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                         "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &Observer::OnSignal, this, nullptr);
      // A round trip: the bus has registered our match rule once it answers.
      GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (id) g_variant_unref(id);
    }
    g_main_context_pop_thread_default(context_);
  }
  // Unsubscribing before dropping the connection ensures OnSignal is not called again with this
  // object once it is gone.
  ~Observer() {
    if (connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_object_unref(connection_);
    }
    // Drains any dispatches still pending on the context before the last reference to it is
    // dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  bool ok() const { return connection_ != nullptr; }

  // Collects updates until `count` have arrived or `limit` has passed.
  const std::vector<Update>& WaitFor(std::size_t count, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (updates_.size() < count && std::chrono::steady_clock::now() < until) {
      // A non-blocking iteration followed by a 2 ms sleep polls the context, so the loop never
      // waits past the limit for a signal that does not come.
      g_main_context_iteration(context_, FALSE);
      g_usleep(2000);
    }
    // Returns whatever arrived even when it is fewer than count, so callers assert on the size.
    return updates_;
  }

 private:
  static void OnSignal(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant* params,
                       gpointer self) {
    Update u;
    u.path = path;
    const char* uri = nullptr;
    GVariant* props = nullptr;
    // "&s" borrows the string from params and is copied into u.uri; "@a{sv}" yields a new
    // reference to the dictionary, which is why props is unreffed afterwards.
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    u.uri = uri;
    g_variant_lookup(props, "progress", "d", &u.progress);
    gboolean b = FALSE;
    // gboolean is an int, so the value is read into b and then converted rather than written
    // straight into a bool.
    if (g_variant_lookup(props, "progress-visible", "b", &b)) u.visible = b;
    b = FALSE;
    if (g_variant_lookup(props, "urgent", "b", &b)) u.urgent = b;
    g_variant_unref(props);
    // Updates are appended in arrival order, and the tests compare them index by index.
    static_cast<Observer*>(self)->updates_.push_back(u);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::vector<Update> updates_;
};

TEST(TaskbarProgress, PublishesEachChangeAsALauncherEntryUpdate) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Observer observer(bus.address());
  ASSERT_TRUE(observer.ok());

  {
    auto taskbar = TaskbarProgress::Create("zk-test-app");
    ASSERT_TRUE(taskbar->Connected());
    taskbar->Attach(nullptr);            // indeterminate
    taskbar->SetState(TaskbarProgress::kNormal);
    taskbar->SetValue(45, 100);
    taskbar->SetState(TaskbarProgress::kError);
    taskbar->SetState(TaskbarProgress::kPaused);
    taskbar->SetState(3);                // not a state: nothing sent
    taskbar->SetValue(250, 100);         // clamped
    taskbar->SetValue(1, 0);             // no total: 0
    taskbar->SetState(TaskbarProgress::kNoProgress);
  }  // destruction flushes what is still queued

  struct Expected {
    double progress;
    bool visible;
    bool urgent;
  };
  // Trace of the calls above: Attach and kNormal both send 0 and visible; 45/100 sends 0.45;
  // kError sets urgent; kPaused keeps urgent; 250/100 is clamped to 1.0; 1/0 sends 0; kNoProgress
  // hides the bar and clears urgent. State 3 sends nothing, so there are eight updates.
  const Expected expected[] = {
      {0.0, true, false},  {0.0, true, false},  {0.45, true, false}, {0.45, true, true},
      {0.45, true, true},  {1.0, true, true},   {0.0, true, true},   {0.0, false, false},
  };
  const auto& updates = observer.WaitFor(std::size(expected), std::chrono::seconds(10));
  ASSERT_EQ(updates.size(), std::size(expected));
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].uri, "application://zk-test-app.desktop");
    // rfind with position 0 matches only at the start, so this checks that the path begins with
    // the launcher-entry prefix.
    EXPECT_EQ(updates[i].path.rfind("/com/canonical/unity/launcherentry/", 0), 0u);
    EXPECT_DOUBLE_EQ(updates[i].progress, expected[i].progress);
    EXPECT_EQ(updates[i].visible, expected[i].visible);
    EXPECT_EQ(updates[i].urgent, expected[i].urgent);
  }
}

// What a dock sees of a run: the desktop entry named by the window's application id, and progress
// and urgency addressed to exactly that entry.
// Run as root through sudo or pkexec, the entry would go to that user's own folder: not here.
void NotForADesktopUser() {
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ::unsetenv("PKEXEC_UID");
}

TEST(TaskbarProgress, RunsDesktopEntryIsTheAddressOfItsProgress) {
  // With the sudo and pkexec ids cleared, the entry goes under this process's XDG_DATA_HOME rather
  // than to another user's folder.
  NotForADesktopUser();
  zktest::TempDir data("zk-data-home");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Observer observer(bus.address());
  ASSERT_TRUE(observer.ok());

  // The id is used both as the desktop file's name and, through the URI, as the address of the
  // progress signals.
  const std::string id = zk::DesktopAppId();
  const std::string entryPath = data / ("applications/" + id + ".desktop");
  {
    auto entry = zk::DesktopEntry::Provide(id, "Zorkan Notes Setup", "/opt/a dir/setup \"1\" 100%");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Path(), entryPath);
    const std::string text = zktest::ReadFile(entryPath);
    EXPECT_NE(text.find("\nName=Zorkan Notes Setup\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nStartupWMClass=" + id + "\n"), std::string::npos) << text;
    // In the Exec line the path is quoted because it holds a space; each quote inside becomes two
    // backslashes and a quote, and the percent sign is doubled.
    EXPECT_NE(text.find("\nExec=\"/opt/a dir/setup \\\\\"1\\\\\" 100%%\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;

    // Create without a name takes the same id as the entry, as the URI check below confirms.
    auto taskbar = TaskbarProgress::Create();
    ASSERT_TRUE(taskbar->Connected());
    taskbar->Attach(nullptr);
    taskbar->SetValue(30, 100);
    taskbar->SetState(TaskbarProgress::kError);
    taskbar->SetState(TaskbarProgress::kNormal);
    taskbar.reset();  // flushes
    EXPECT_TRUE(zktest::Exists(entryPath)) << "the entry lasts as long as the run";
  }
  EXPECT_FALSE(zktest::Exists(entryPath)) << "the entry goes with the run";

  const auto& updates = observer.WaitFor(4, std::chrono::seconds(10));
  ASSERT_EQ(updates.size(), 4u);
  const bool urgent[] = {false, false, true, false};
  // Trace: Attach sends 0, 30/100 sends 0.3, kError sets urgent, and kNormal clears it again while
  // keeping 0.3; the bar stays visible throughout.
  const double progress[] = {0.0, 0.3, 0.3, 0.3};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].uri, "application://" + id + ".desktop");
    EXPECT_TRUE(updates[i].visible);
    EXPECT_EQ(updates[i].urgent, urgent[i]);
    EXPECT_DOUBLE_EQ(updates[i].progress, progress[i]);
  }
  ::unsetenv("XDG_DATA_HOME");
}

TEST(DesktopEntry, LeavesAnEntryThatIsNotOursAndReplacesAStaleOneOfOurs) {
  NotForADesktopUser();
  zktest::TempDir data("zk-data-home");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const std::string folder = data / "applications";
  std::filesystem::create_directories(folder);

  const std::string foreign = "[Desktop Entry]\nType=Application\nName=Installed\nExec=/opt/product\n";
  zktest::WriteFile(folder + "/product.desktop", foreign);
  // An existing entry that DesktopEntry did not write is left as it is, and Provide returns
  // nothing instead of overwriting it.
  EXPECT_FALSE(zk::DesktopEntry::Provide("product", "Setup", "/tmp/product"));
  EXPECT_EQ(zktest::ReadFile(folder + "/product.desktop"), foreign);

  // Left behind by a run that crashed: ours, so it is replaced and removed.
  zktest::WriteFile(folder + "/stub.desktop", zk::DesktopEntry::Text("stub", "Old", "/old/stub"));
  {
    auto entry = zk::DesktopEntry::Provide("stub", "New", "/new/stub");
    ASSERT_TRUE(entry);
    EXPECT_NE(zktest::ReadFile(entry->Path()).find("Name=New\n"), std::string::npos);
    // Replaced by the product's installer meanwhile: that entry stays.
    zktest::WriteFile(entry->Path(), foreign);
  }
  // When the entry object is destroyed, the file is removed only if it is still its own; the text
  // another writer put there in the meantime survives.
  EXPECT_EQ(zktest::ReadFile(folder + "/stub.desktop"), foreign);

  // An id that is no desktop file name is refused.
  EXPECT_FALSE(zk::DesktopEntry::Provide("../escape", "Setup", "/tmp/x"));
  ::unsetenv("XDG_DATA_HOME");
}

// Root acting for a desktop user: the entry and its folders are the user's, made with the user's
// rights only, and root's own file-system ids return afterwards.
TEST(DesktopEntry, ForADesktopUserTheEntryIsMadeWithThatUsersRights) {
  // Changing owners and file-system ids needs root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t user = 65534;
  zktest::TempDir home("zk-user-home");
  ASSERT_EQ(::chown(home.path().c_str(), user, user), 0);
  const std::string folder = home / ".local/share/applications";
  std::string path;
  {
    // The trailing arguments ask for the entry and any missing folders to be made as the given
    // user and group.
    auto entry = zk::DesktopEntry::ProvideIn(folder, "stub", "Setup", "/opt/stub", true, user, user);
    ASSERT_TRUE(entry);
    path = entry->Path();
    // The file, the applications folder and .local are each checked, so folders made along the way
    // belong to the user too.
    for (const std::string& made : {path, folder, home / ".local"}) {
      SCOPED_TRACE(made);
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user);
      EXPECT_EQ(st.st_gid, user);
    }
  }
  EXPECT_FALSE(zktest::Exists(path));

  // A folder that only root may write: root's rights are not used for the user.
  zktest::TempDir rootOnly("zk-root-only");
  // The user may not write in a folder only root can write, so the call fails and nothing is made
  // there.
  EXPECT_FALSE(zk::DesktopEntry::ProvideIn(rootOnly / "applications", "stub", "Setup", "/opt/stub", true, user, user));
  EXPECT_FALSE(zktest::Exists(rootOnly / "applications"));
  zktest::WriteFile(rootOnly / "probe", "x");
  // Had the process kept the user's file-system ids, root could not write this file.
  EXPECT_TRUE(zktest::Exists(rootOnly / "probe")) << "the file-system ids were not given back";
}

TEST(DesktopEntry, ApplicationIdFromTheProgramName) {
  // Characters other than letters, digits, '_', '-' and '.' each become '_' per byte, so the
  // two-byte é makes "été" into "__t__"; an empty name or ".." falls back to "zkstub".
  const std::pair<const char*, const char*> cases[] = {
      {"zkstub", "zkstub"},
      {"Zorkan_Notes-Setup.2", "Zorkan_Notes-Setup.2"},
      {"setup (1)", "setup__1_"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},
      {"", "zkstub"},
      {"..", "zkstub"},
  };
  for (const auto& [base, id] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(zk::DesktopAppIdOf(base), id);
  }
}

TEST(TaskbarProgress, StaysSilentWithoutASessionBus) {
  // An empty runtime folder means the unset-address case cannot reach a bus socket in the user's
  // own runtime folder.
  zktest::TempDir runtime("zk-no-bus");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/zk-bus", "garbage"}) {
    SCOPED_TRACE(address ? address : "(unset)");
    // Covers an unset address, one whose socket does not exist, and one that cannot be parsed.
    address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1) : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto taskbar = TaskbarProgress::Create();
    EXPECT_FALSE(taskbar->Connected());
    taskbar->Attach(nullptr);
    taskbar->SetValue(50, 100);
    taskbar->SetState(TaskbarProgress::kError);
    EXPECT_EQ(taskbar->CurrentState(), TaskbarProgress::kError);
    // Without a connection, state and progress are still kept: 50 of 100 reads back as 0.5.
    EXPECT_DOUBLE_EQ(taskbar->Progress(), 0.5);
  }
}

}  // namespace
