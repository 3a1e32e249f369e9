/*
 * Runs the skin window on GTK. InitGtk opens the display once and records its thread, and a
 * GtkHost builds an undecorated top-level window around the accessible drawing area, passing its
 * draw, size, mouse, key, focus and close events to the SkinWindow. Calls posted from any thread
 * wait in the host's CallQueue, whose wake-up adds an idle source carrying only the host's number,
 * which RunQueuedCall resolves through a mutex-guarded map of weak pointers. Timers are GLib
 * timeout sources kept in timers_ by id. Destroy and the destructor close the queue, remove the
 * timers and disconnect the handlers before destroying the window.
 */
#include "ui/GtkHost.h"

#include <mutex>
#include <thread>

#include "log/Log.h"
#include "ui/GtkAccessible.h"
#include "ui/Painter.h"

namespace zk {
namespace ui {

namespace {

// Set by InitGtk to the thread that opened the display.
std::thread::id g_gtkThread;

// The queued calls wait in the host's CallQueue; each posted call adds one idle source to the main
// loop that runs the call at the head of the queue. (A source per call lets calls run inside nested
// loops such as a modal dialog's.)
//
// Queues by host number. An idle source carries only its host's number, so nothing crosses threads
// except through our own mutexes (the hand-over inside GLib is invisible to thread checkers), and a
// source that outlives its host finds nothing.
std::mutex g_hostsMu;
// Weak pointers: the map never keeps a queue alive, so once a host has dropped its queue, lock()
// yields null and a late idle source does nothing.
std::map<int, std::weak_ptr<CallQueue>> g_hosts;
// Numbers only grow, so a stale source cannot reach a newer host that took the old one's place.
int g_nextHostId = 1;

// Runs at most one call, outside g_hostsMu, because a call that builds another GtkHost would lock
// that mutex again and deadlock; returning G_SOURCE_REMOVE makes each source run once.
gboolean RunQueuedCall(gpointer data) {
  std::shared_ptr<CallQueue> calls;
  {
    std::lock_guard<std::mutex> lock(g_hostsMu);
    auto it = g_hosts.find(GPOINTER_TO_INT(data));
    if (it != g_hosts.end()) calls = it->second.lock();
  }
  if (calls) calls->RunOne();
  return G_SOURCE_REMOVE;
}

// Payload of one timeout source; GLib owns it and frees it through FreeTimerData when the source
// is removed.
struct TimerData {
  GtkHost* host;
  int id;
};

void FreeTimerData(gpointer data) { delete static_cast<TimerData*>(data); }


}  // namespace

// Later calls return true without touching GTK. On failure done stays false, so a later call tries
// again, and error, when given, receives a short reason.
bool InitGtk(std::string* error) {
  static bool done = false;
  if (done) return true;
  // Everything is drawn with Cairo. Left alone, GDK opens OpenGL while it sets up the display just to
  // list GL-capable visuals, which loads the whole GL driver: about 50 MiB resident and a slower start
  // on a software renderer. A GDK_GL of the user's own wins. The variable is removed again once GTK
  // has read it, so that programs started later do not inherit it.
  const bool setGl = g_getenv("GDK_GL") == nullptr;
  if (setGl) g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (setGl) g_unsetenv("GDK_GL");
  if (!opened) {
    if (error) *error = "cannot open the display";
    return false;
  }
  done = true;
  g_gtkThread = std::this_thread::get_id();
  return true;
}

// The number and the map entry are set together under g_hostsMu. The wake-up only adds an idle
// source to the default main context, so posting works from any thread while the call itself runs
// in the main loop.
GtkHost::GtkHost(SkinWindow& window) : skin_(window) {
  std::lock_guard<std::mutex> lock(g_hostsMu);
  queueId_ = g_nextHostId++;
  const int id = queueId_;
  calls_ = CallQueue::Create([id] { g_idle_add_full(G_PRIORITY_DEFAULT, RunQueuedCall, GINT_TO_POINTER(id), nullptr); });
  g_hosts[queueId_] = calls_;
}

// The queue is closed and unregistered first, so queued calls and late idle sources find nothing.
// Timers go next, and the handlers are disconnected before the window is destroyed, so destruction
// sends no event into this host. After Destroy, window_ is null and that step is skipped.
GtkHost::~GtkHost() {
  calls_->Close();
  {
    std::lock_guard<std::mutex> lock(g_hostsMu);
    g_hosts.erase(queueId_);
  }
  KillAllTimers();
  if (window_ && !destroyed_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(area_, this);
    gtk_widget_destroy(window_);
  }
  // The skin is left alone when it is attached to another host.
  if (skin_.Host() == this) skin_.Detach();
  if (loop_) g_main_loop_unref(loop_);
}

// Fails when the skin is not loaded or a window already exists. Attach comes only after the window
// is realized; if it ends in Destroy, window_ is already null and the window is never shown.
bool GtkHost::Create(const std::string& title) {
  if (!skin_.IsLoaded() || window_) return false;
  const WindowAttrs& attrs = skin_.Attrs();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  // Without a frame from the window manager, moving and resizing start from button presses on the
  // caption and edges.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window_), attrs.size.cx, attrs.size.cy);
  area_ = NewAccessibleSkinArea(skin_);  // a drawing area whose accessible lists the controls
  // The minimum is raised to at least 1x1, so a zero or negative skin minimum still gives a valid
  // request.
  gtk_widget_set_size_request(area_, std::max(1, attrs.minInfo.cx), std::max(1, attrs.minInfo.cy));
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  // Keys are taken on the window rather than the area.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  skin_.SetClientSize(attrs.size.cx, attrs.size.cy);
  gtk_widget_realize(window_);
  skin_.Attach(this);
  if (destroyed_) return true;  // OnInitialized may close the window at once
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(area_);
  return true;
}

// After any Quit, including one made before the first Run, this returns the code without looping.
// The loop is created once and reused.
int GtkHost::Run() {
  if (quitRequested_) return quitCode_;
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  return quitCode_;
}

// Queues a repaint and lets the accessible objects be compared afterwards; does nothing once the
// window is destroyed.
void GtkHost::Invalidate() {
  if (area_ && !destroyed_) {
    gtk_widget_queue_draw(area_);
    AccessibleSkinChanged(area_);
  }
}

Size GtkHost::GetClientSize() const { return skin_.ClientSize(); }

void GtkHost::ResizeClient(int width, int height) {
  if (!window_ || destroyed_) return;
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  // Tell the window now; the allocation that follows confirms it (or corrects it when the window
  // manager refuses the size).
  skin_.SetClientSize(width, height);
}

void GtkHost::Minimize() {
  if (window_ && !destroyed_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkHost::Present() {
  if (!window_ || destroyed_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkHost::CenterOnWorkArea() {
  if (!window_ || destroyed_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdkWin = gtk_widget_get_window(window_);
  // Prefers the monitor showing the window, then the primary one, then the first listed; with
  // none, the window stays put.
  GdkMonitor* monitor = gdkWin ? gdk_display_get_monitor_at_window(display, gdkWin) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // Example: work area x 0, width 1920, window 800 wide gives x = (1920 - 800) / 2 = 560. A window
  // 2000 wide gives -40, the right clamp makes it -80 and the left clamp 0.
  int x = wa.x + (wa.width - w) / 2;
  int y = wa.y + (wa.height - h) / 2;
  // Keep the window inside the work area, left and top edges first.
  if (x + w > wa.x + wa.width) x = wa.x + wa.width - w;
  if (y + h > wa.y + wa.height) y = wa.y + wa.height - h;
  if (x < wa.x) x = wa.x;
  if (y < wa.y) y = wa.y;
  gtk_window_move(GTK_WINDOW(window_), x, y);
}

bool GtkHost::SetIcon(const std::string& png) {
  if (!window_) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (ok) {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) {
      gtk_window_set_icon(GTK_WINDOW(window_), pb);
    } else {
      // A loader that closes without producing an image counts as a failure.
      ok = false;
    }
  } else {
    // The loader is still closed after a failed write, with a null error so the first error is
    // kept and not overwritten.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (err) {
    LOG_INFO("window icon unusable: %s", err->message);
    g_error_free(err);
  }
  g_object_unref(loader);
  return ok;
}

void GtkHost::SetTitle(const std::string& title) {
  if (window_ && !destroyed_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

// Does nothing the second time. Clearing window_ and area_ makes every later window call a no-op,
// and the skin is told last, once no handler can reach this host.
void GtkHost::Destroy() {
  if (!window_ || destroyed_) return;
  destroyed_ = true;
  calls_->Close();
  KillAllTimers();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(area_, this);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  area_ = nullptr;
  skin_.OnDestroyed();
}

// The code is stored even when no loop is running, so a later Run returns it at once.
void GtkHost::Quit(int code) {
  quitCode_ = code;
  quitRequested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

// A zero period is refused. A timer with the same id is replaced rather than duplicated.
bool GtkHost::SetTimer(int id, unsigned periodMs) {
  if (destroyed_ || periodMs == 0) return false;
  KillTimer(id);
  guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, OnTimerTick, new TimerData{this, id}, FreeTimerData);
  timers_[id] = source;
  return true;
}

bool GtkHost::KillTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // Removing the source makes GLib free its TimerData.
  g_source_remove(it->second);
  timers_.erase(it);
  return true;
}

void GtkHost::KillAllTimers() {
  for (auto& t : timers_) g_source_remove(t.second);
  timers_.clear();
}

// G_SOURCE_CONTINUE keeps the timer firing until KillTimer, KillAllTimers or Destroy removes it.
gboolean GtkHost::OnTimerTick(gpointer data) {
  auto* t = static_cast<TimerData*>(data);
  t->host->skin_.OnTimer(t->id);
  return G_SOURCE_CONTINUE;
}

void GtkHost::Post(std::function<void()> fn) { calls_->Post(std::move(fn)); }

bool GtkHost::Invoke(std::function<void()> fn) { return calls_->Invoke(std::move(fn)); }

bool GtkHost::IsWindowThread() const { return calls_->IsOwnerThread(); }

// --- events

gboolean GtkHost::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  // Paints the whole skin onto the area's Cairo context on every draw.
  PaintWindow(h->skin_, cr);
  // One line when the window first shows its content: the start-up benchmark measures to it.
  if (!h->painted_) {
    h->painted_ = true;
    LOG_INFO("first frame painted");
  }
  return TRUE;
}

void GtkHost::OnSizeAllocate(GtkWidget*, GdkRectangle* alloc, gpointer self) {
  // Each allocation, including the first, sets the skin's client size.
  static_cast<GtkHost*>(self)->skin_.SetClientSize(alloc->width, alloc->height);
}

gboolean GtkHost::OnButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  // Only single presses of button 1 are handled. Double and triple clicks arrive as their own
  // event types and are swallowed, as are other buttons.
  if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return TRUE;
  gtk_widget_grab_focus(h->area_);
  const int x = static_cast<int>(ev->x), y = static_cast<int>(ev->y);
  // Controls get the press first; only a press the skin does not take can start a resize drag on
  // an edge, or else a move drag on the caption.
  if (h->skin_.MouseDown(x, y)) return TRUE;
  const int edge = h->skin_.ResizeEdgeAt(x, y);
  if (edge) {
    // Indexed by the value ResizeEdgeAt returns, which must stay below 16.
    static const GdkWindowEdge kEdges[16] = {
        GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_WEST,
        GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_NORTH_EAST,
        GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_WEST,
        GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_SOUTH_EAST};
    gtk_window_begin_resize_drag(GTK_WINDOW(h->window_), kEdges[edge], 1, static_cast<int>(ev->x_root),
                                 static_cast<int>(ev->y_root), ev->time);
    return TRUE;
  }
  if (h->skin_.InCaption(x, y)) {
    gtk_window_begin_move_drag(GTK_WINDOW(h->window_), 1, static_cast<int>(ev->x_root), static_cast<int>(ev->y_root),
                               ev->time);
  }
  return TRUE;
}

gboolean GtkHost::OnButtonRelease(GtkWidget*, GdkEventButton* ev, gpointer self) {
  if (ev->button == 1) static_cast<GtkHost*>(self)->skin_.MouseUp(static_cast<int>(ev->x), static_cast<int>(ev->y));
  return TRUE;
}

void GtkHost::UpdateCursor(int x, int y) {
  // Over a control the edge counts as 0, which restores the default cursor. The cursor changes
  // only when the value differs from the last one; for example 1|2, which is 3, gives nwse-resize.
  int edge = skin_.HitTest(x, y) ? 0 : skin_.ResizeEdgeAt(x, y);
  if (edge == lastEdge_ || !area_) return;
  lastEdge_ = edge;
  GdkWindow* w = gtk_widget_get_window(area_);
  if (!w) return;
  const char* name = nullptr;
  if (edge == (1 | 2) || edge == (4 | 8)) name = "nwse-resize";
  else if (edge == (4 | 2) || edge == (1 | 8)) name = "nesw-resize";
  else if (edge & (1 | 4)) name = "ew-resize";
  else if (edge & (2 | 8)) name = "ns-resize";
  GdkCursor* cursor = name ? gdk_cursor_new_from_name(gdk_window_get_display(w), name) : nullptr;
  gdk_window_set_cursor(w, cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean GtkHost::OnMotion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  h->skin_.MouseMove(static_cast<int>(ev->x), static_cast<int>(ev->y));
  h->UpdateCursor(static_cast<int>(ev->x), static_cast<int>(ev->y));
  return TRUE;
}

gboolean GtkHost::OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  static_cast<GtkHost*>(self)->skin_.MouseLeave();
  return TRUE;
}

gboolean GtkHost::OnKeyPress(GtkWidget*, GdkEventKey* ev, gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  const bool shift = (ev->state & GDK_SHIFT_MASK) != 0;
  switch (ev->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
      // The return value tells GTK whether the skin used the key, so keys the skin does not use
      // keep their default handling.
      return h->skin_.KeyDown(Key::kTab, false) ? TRUE : FALSE;
    case GDK_KEY_ISO_Left_Tab:
      return h->skin_.KeyDown(Key::kTab, true) ? TRUE : FALSE;
    case GDK_KEY_space:
      return h->skin_.KeyDown(Key::kSpace, shift) ? TRUE : FALSE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return h->skin_.KeyDown(Key::kReturn, shift) ? TRUE : FALSE;
    case GDK_KEY_BackSpace:
      return h->skin_.KeyDown(Key::kBackSpace, shift) ? TRUE : FALSE;
    default:
      break;
  }
  // Ctrl and Alt combinations are left to GTK instead of being typed as characters.
  if (ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
  guint32 ch = gdk_keyval_to_unicode(ev->keyval);
  // gdk_keyval_to_unicode gives 0 for keys without a character, so those keys and control
  // characters below 0x20 are not passed on.
  if (ch >= 0x20) return h->skin_.KeyDown(Key::kChar, shift, static_cast<char32_t>(ch)) ? TRUE : FALSE;
  return FALSE;
}

gboolean GtkHost::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
  // A press whose release this window may never see does not stay active; FALSE lets GTK's own
  // focus handling run.
  static_cast<GtkHost*>(self)->skin_.CancelMouse();
  return FALSE;
}

gboolean GtkHost::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // A close request from the desktop (window menu, Alt+F4) goes through the window's close policy.
  static_cast<GtkHost*>(self)->skin_.Close(0);
  // TRUE stops GTK from destroying the window itself.
  return TRUE;
}

}  // namespace ui
}  // namespace zk
