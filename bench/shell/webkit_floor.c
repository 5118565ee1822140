// The platform's floor for start-up: the least a GTK 3 + WebKitGTK 4.1 program does to show a
// page (toolkit, one window, one web view, a one-line HTML page, no accelerated compositing), timed
// like the application: two animation frames after the load. Prints the same "first paint" line as
// `tavlo` with TAVLO_TRACE_STARTUP, so bench/shell/startup.sh measures both in one run.

#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double started_ms;

static double monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void painted(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "floor: first paint %.1f ms after start (realtime %lld.%09ld)\n",
          monotonic_ms() - started_ms, (long long)now.tv_sec, now.tv_nsec);
  gtk_main_quit();
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  static const char body[] =
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, painted,
                                                 NULL);
}

int main(int argc, char** argv) {
  started_ms = monotonic_ms();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  webkit_web_view_load_html(view, "<p>Tavlo</p>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
