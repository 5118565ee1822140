/*
 * Turns environment variables into switches for the whole process and uses them to time the
 * start-up, capture the window, run a script in the page and drive the shell from events.
 * read_environment() has to come first, because the other functions only look at the switches it
 * fills. The first finished load of "main" starts a chain: two animation frames, then
 * after_first_paint(), which prints the time, saves the screenshot and either quits or runs the
 * script. Separately, install() listens for "e2e:" events; the handlers that touch widgets post
 * their work to the GUI thread, and answers come back as events or report lines.
 */
#include "app/shell/e2e_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell/desktop_shell_impl.h"
#include "app/shell/glib_owners.h"

namespace tavlo::app::e2e_hooks {

namespace {

using Clock = std::chrono::steady_clock;

// The switches of this process (one shell per process), set before the toolkit starts.
struct Switches {
  // Set again by read_environment(), so the printed times count from that call.
  Clock::time_point started = Clock::now();
  std::filesystem::path script;
  std::filesystem::path report;
  std::filesystem::path screenshot;
  std::string start_url;
  bool trace_startup = false;
  bool exit_after_first_paint = false;
  bool first_load_seen = false;  // GUI thread
  // Held while report() opens, appends and closes the file, so that lines from different threads
  // do not mix.
  std::mutex report_mutex;
};

// Constructed on the first call, which the language makes thread-safe, and kept until the process
// exits.
Switches& switches() {
  static Switches s;
  return s;
}

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(Clock::now() - switches().started).count();
}

// Lets GTK handle its pending events before reading the pixels back, so that queued layout and
// drawing are in the picture. A failure is only printed; the run goes on.
void take_screenshot(DesktopShell::Impl& shell) {
  if (!shell.window) return;
  while (gtk_events_pending()) gtk_main_iteration();
  GdkWindow* gdk_window = gtk_widget_get_window(shell.window);
  auto pixbuf = glib::adopt(gdk_pixbuf_get_from_window(
      gdk_window, 0, 0, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window)));
  if (!pixbuf) {
    std::fprintf(stderr, "tavlo: screenshot failed: the window has no pixels\n");
    return;
  }
  glib::ErrorSlot error;
  if (!gdk_pixbuf_save(pixbuf.get(), switches().screenshot.c_str(), "png", error.out(), nullptr))
    std::fprintf(stderr, "tavlo: screenshot failed: %s\n", error.message().c_str());
}

// The order matters: the time is printed before the screenshot, whose encoding would add to it,
// and the screenshot is saved before the loop is told to quit. With "exit" the script does not
// run.
void after_first_paint(DesktopShell::Impl& shell) {
  const Switches& s = switches();
  if (s.trace_startup) {
    // The wall-clock time can be compared with times taken by other programs, such as the one that
    // started this process; the milliseconds alone count from read_environment().
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stderr, "tavlo: first paint %.1f ms after start (realtime %lld.%09ld)\n",
                 ms_since_start(), static_cast<long long>(now.tv_sec), now.tv_nsec);
  }
  if (!s.screenshot.empty()) take_screenshot(shell);
  if (s.exit_after_first_paint) {
    shell.quit_loop(0);
    return;
  }
  if (!s.script.empty() && shell.main_view) {
    // A file that cannot be opened gives an empty script, which does nothing.
    std::ifstream in(s.script);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // No callback is passed, so neither the script's result nor an exception in it is seen here.
    webkit_web_view_evaluate_javascript(shell.main_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Two animation frames after the load: the first frame of the page has been painted.
void wait_for_first_paint(DesktopShell::Impl& shell) {
  // An animation callback runs before its frame is painted, so one callback would answer too
  // early; the second runs after the first frame has been produced.
  static const char kBody[] =
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  webkit_web_view_call_async_javascript_function(
      shell.main_view, kBody, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The error is not looked at: after_first_paint() runs even when the wait failed, for
        // instance because the page went away, so a run with "exit" still ends. The result is
        // adopted only to free it.
        glib::ErrorSlot error;
        glib::adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, error.out()));
        after_first_paint(*static_cast<DesktopShell::Impl*>(data));
      },
      &shell);
}

// A synthetic Ctrl+W on the window, as the keyboard would deliver it.
void press_back_accelerator(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  glib::Owned<GdkEvent, gdk_event_free> event(gdk_event_new(GDK_KEY_PRESS));
  // gdk_event_free() drops the event's reference to its window, so the event needs one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_w;
  // GTK 3 matches accelerators by the hardware key code and the modifiers, not by the key value
  // alone, so the code of "w" is looked up in the current keymap.
  GdkKeymapKey* raw_keys = nullptr;
  gint n = 0;
  const bool found = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display),
                                                       GDK_KEY_w, &raw_keys, &n);
  glib::Owned<GdkKeymapKey, g_free> keys(raw_keys);
  if (found && n > 0) event->key.hardware_keycode = static_cast<guint16>(keys.get()[0].keycode);
  // A new event has no device, and GTK asks for it when it routes the event.
  gdk_event_set_device(event.get(), gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event.get());
}

// The label a menu item shows, without its access-key marks.
std::string plain_label(GtkMenuItem* item) {
  const char* label = gtk_menu_item_get_label(item);
  std::string out;
  for (const char* c = label ? label : ""; *c; ++c)
    if (*c != '_') out += *c;
  return out;
}

// Chooses the item "Submenu/Item" of the window's menu as a click on it would, although the
// menu bar is hidden: that is the only way a test reaches the toolkit's standard items.
void choose_menu_item(DesktopShell::Impl& shell, std::string_view path) {
  // "Edit/Undo" has its slash at 4, which gives the submenu "Edit" and the item "Undo". A path
  // without a slash is reported as not found.
  const std::size_t slash = path.find('/');
  bool chosen = false;
  if (shell.menubar && slash != std::string_view::npos) {
    glib::Owned<GList, g_list_free> tops(gtk_container_get_children(GTK_CONTAINER(shell.menubar)));
    for (GList* t = tops.get(); t && !chosen; t = t->next) {
      auto* top = GTK_MENU_ITEM(t->data);
      GtkWidget* menu = gtk_menu_item_get_submenu(top);
      if (plain_label(top) != path.substr(0, slash) || !menu) continue;
      glib::Owned<GList, g_list_free> items(gtk_container_get_children(GTK_CONTAINER(menu)));
      for (GList* i = items.get(); i && !chosen; i = i->next) {
        if (!GTK_IS_MENU_ITEM(i->data) ||
            plain_label(GTK_MENU_ITEM(i->data)) != path.substr(slash + 1))
          continue;
        // The item's handlers run inside this call, so the report line is written after them.
        gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
        chosen = true;
      }
    }
  }
  report(std::string("native menu-item ") + (chosen ? "chosen " : "not found ") +
         std::string(path));
}

// A child view showing a page of a foreign origin, which reports whether the bridge reached it.
void open_foreign_child(DesktopShell::Impl& shell) {
  ChildWebViewOptions options;
  options.url = "";
  // The foreign page reports by navigating to an address of a scheme of its own; the policy takes
  // the result out of that address and answers false for it.
  options.navigation_policy = [&shell](const std::string& url) {
    constexpr std::string_view kReport = "tavlo-e2e://report?";
    if (url.starts_with(kReport)) {
      // A malformed escape gives null; "null" is sent then, so that the payload is still JSON.
      glib::Chars decoded(g_uri_unescape_string(url.c_str() + kReport.size(), nullptr));
      (void)shell.emit("e2e:child-report", decoded ? decoded.get() : "null");
      return false;
    }
    return url.starts_with("http:") || url.starts_with("https:");
  };
  // A failure answers on the same event, as a JSON string instead of an object, so that a waiting
  // test hears of it.
  if (auto made = shell.create_child(std::move(options)); !made) {
    (void)shell.emit("e2e:child-report", json_string(made.error()));
    return;
  }
  // A page that the bridge did not reach reports {"bridge":"undefined","channel":false}.
  static const char kPage[] = R"HTML(<!doctype html><title>foreign</title><script>
    const result = {bridge: typeof window.__TAVLO_IPC__,
                    channel: !!(window.webkit && window.webkit.messageHandlers &&
                                window.webkit.messageHandlers.tavlo)};
    location.href = 'tavlo-e2e://report?' + encodeURIComponent(JSON.stringify(result));
  </script>)HTML";
  // The base address gives the page a web origin of its own. The ".invalid" domain is reserved and
  // never resolves.
  webkit_web_view_load_html(shell.find_view(kWebBrowserLabel), kPage, "http://foreign.invalid/");
}

// Where the browser view is, in the coordinates of the main view's page (CSS pixels: the main
// view is not zoomed), and whether it draws: {"shown","x","y","width","height"}, or null when
// there is no browser view.
std::string browser_view_allocation(DesktopShell::Impl& shell) {
  WebKitWebView* view = shell.find_view(kWebBrowserLabel);
  if (!view || !shell.main_view) return "null";
  while (gtk_events_pending()) gtk_main_iteration();
  GtkWidget* widget = GTK_WIDGET(view);
  GtkAllocation box{};
  gtk_widget_get_allocation(widget, &box);
  int x = 0;
  int y = 0;
  // The allocation's own x and y are relative to a GDK window, so only its size is used; the
  // position is the view's corner (0, 0) translated into the main view.
  gtk_widget_translate_coordinates(widget, GTK_WIDGET(shell.main_view), 0, 0, &x, &y);
  // The longest text, with "false" and four numbers of 11 characters, takes 88 characters, so it
  // is never cut.
  char out[160];
  std::snprintf(out, sizeof out, R"({"shown":%s,"x":%d,"y":%d,"width":%d,"height":%d})",
                gtk_widget_is_drawable(widget) ? "true" : "false", x, y, box.width, box.height);
  return out;
}

}  // namespace

void read_environment() {
  Switches& s = switches();
  s.started = Clock::now();
  if (const char* v = std::getenv("TAVLO_E2E_SCRIPT")) s.script = v;
  if (const char* v = std::getenv("TAVLO_E2E_REPORT")) s.report = v;
  if (const char* v = std::getenv("TAVLO_SCREENSHOT")) s.screenshot = v;
  if (const char* v = std::getenv("TAVLO_E2E_START_URL")) s.start_url = v;
  // Setting the variable is enough, even to "0"; only the exact text "exit" also ends the run.
  if (const char* v = std::getenv("TAVLO_TRACE_STARTUP")) {
    s.trace_startup = true;
    s.exit_after_first_paint = std::strcmp(v, "exit") == 0;
  }
}

void trace(const char* phase) {
  if (!switches().trace_startup) return;
  std::fprintf(stderr, "tavlo: %s %.1f ms after start\n", phase, ms_since_start());
}

// The file is opened for each line and closed again, so a test can read complete lines while the
// application runs. Earlier contents are kept.
void report(std::string_view line) {
  Switches& s = switches();
  if (s.report.empty()) return;
  std::lock_guard<std::mutex> lock(s.report_mutex);
  std::ofstream out(s.report, std::ios::app);
  out << line << '\n';
}

std::string_view start_url() { return switches().start_url; }

bool echo_console() { return !switches().script.empty(); }

void install(DesktopShell::Impl& shell) {
  // Without a report file or a script the end-to-end events have no native listeners.
  if (switches().report.empty() && switches().script.empty()) return;
  shell.hub.listen("e2e:report",
                   [](std::string_view payload) { report("page " + std::string(payload)); });
  shell.hub.listen("e2e:ping", [&shell](std::string_view payload) {
    // Native events come from any thread; this one from a thread of its own.
    std::thread([&shell, p = std::string(payload)] {
      (void)shell.self->emit_to_main("e2e:pong", p);
    }).detach();
  });
  // gtk_window_close() asks as the close button does, so on_delete_event() and the lifecycle gate
  // decide. The window is tested inside the task because it may be gone by then.
  shell.hub.listen("e2e:request-close", [&shell](std::string_view) {
    DesktopShell::Impl::post_to_main([&shell] {
      if (shell.window) gtk_window_close(GTK_WINDOW(shell.window));
    });
  });
  shell.hub.listen("e2e:press-back-accelerator", [&shell](std::string_view) {
    DesktopShell::Impl::post_to_main([&shell] {
      if (shell.window) press_back_accelerator(shell.window);
    });
  });
  shell.hub.listen("e2e:choose-menu-item", [&shell](std::string_view payload) {
    // The payload is a JSON string without escapes: "Edit/Undo".
    std::string path(payload);
    // The 11 characters of "Edit/Undo" with its quotes become the 9 between them.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
      path = path.substr(1, path.size() - 2);
    DesktopShell::Impl::post_to_main([&shell, path] { choose_menu_item(shell, path); });
  });
  // The answer has an event name of its own, so it does not call this listener again.
  shell.hub.listen("e2e:browser-allocation", [&shell](std::string_view) {
    DesktopShell::Impl::post_to_main([&shell] {
      (void)shell.emit("e2e:browser-allocation-answer", browser_view_allocation(shell));
    });
  });
  shell.hub.listen("e2e:open-foreign-child", [&shell](std::string_view) {
    DesktopShell::Impl::post_to_main([&shell] { open_foreign_child(shell); });
  });
}

void load_finished(DesktopShell::Impl& shell) {
  Switches& s = switches();
  if (s.first_load_seen) return;
  // Set before the wait begins, so that a reload during it does not start a second chain.
  s.first_load_seen = true;
  trace("load finished");
  wait_for_first_paint(shell);
}

}  // namespace tavlo::app::e2e_hooks
