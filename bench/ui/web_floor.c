// The platform's floor for opening a web address (bench/ui/web_run.sh): a bare GTK 3 +
// WebKitGTK 4.1 window of the application's size with one web view, set up as the application
// sets up its views (no accelerated compositing without a GPU render node). It loads FIRST, then
// SECOND?n=1 .. SECOND?n=RUNS one after the other, each timed from the load request to the end
// of its load, and prints {"side":"plain","navMs":[...]}.
//   web_floor FIRST_URL SECOND_URL RUNS [CAPTURE_SCRIPT]
// With CAPTURE_SCRIPT (the application's capture page script), the view takes each page as the
// application's browser does before it opens the next address: the script is defined and warmed
// up in a script world once a page has loaded, and each timing starts with calling the capture
// function and loads the next address when its result is in. That prints
// {"side":"plain","captureFirstMs":[...],"pageCaptureMs":[...]}, the second being the capture
// alone (the call to its result): the least the capture-first order costs, without the
// application's own hops.

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "bare_webkit.h"

static const char* second_url;
static int runs;
static int done = -1;  // -1 while the first address loads
static double started_ms;
static GString* figures;
static GString* capture_figures;
static char* define_script;  // the capture script and its warm-up; NULL without capture
static const char kWorld[] = "bench";
static const char kCall[] = "globalThis.__tavloCapture()";

static double monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void load_next_url(WebKitWebView* view) {
  char* url = g_strdup_printf("%s?n=%d", second_url, done + 1);
  webkit_web_view_load_uri(view, url);
  g_free(url);
}

static void captured(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    fprintf(stderr, "web_floor: capture failed: %s\n", error->message);
    exit(1);
  }
  g_object_unref(value);
  g_string_append_printf(capture_figures, "%s%.2f", done ? "," : "", monotonic_ms() - started_ms);
  load_next_url(WEBKIT_WEB_VIEW(source));
}

static gboolean load_next(gpointer data) {
  WebKitWebView* view = data;
  started_ms = monotonic_ms();
  if (define_script)
    webkit_web_view_evaluate_javascript(view, kCall, -1, kWorld, NULL, NULL, captured, NULL);
  else
    load_next_url(view);
  return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (done >= 0)
    g_string_append_printf(figures, "%s%.2f", done ? "," : "", monotonic_ms() - started_ms);
  if (++done == runs) {
    if (define_script)
      printf("{\"side\":\"plain\",\"captureFirstMs\":[%s],\"pageCaptureMs\":[%s]}\n", figures->str,
             capture_figures->str);
    else
      printf("{\"side\":\"plain\",\"navMs\":[%s]}\n", figures->str);
    fflush(stdout);
    gtk_main_quit();
    return;
  }
  // As in the application: the capture function is defined once the page has loaded.
  if (define_script)
    webkit_web_view_evaluate_javascript(view, define_script, -1, kWorld, NULL, NULL, NULL, NULL);
  // As in the application, the next address is asked for once the page has settled.
  g_timeout_add(done == 0 ? 1500 : 500, load_next, view);
}

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 5) || atoi(argv[3]) < 1) {
    fprintf(stderr, "usage: web_floor FIRST_URL SECOND_URL RUNS [CAPTURE_SCRIPT]\n");
    return 2;
  }
  second_url = argv[2];
  runs = atoi(argv[3]);
  figures = g_string_new("");
  capture_figures = g_string_new("");
  if (argc == 5) {
    char* script = NULL;
    if (!g_file_get_contents(argv[4], &script, NULL, NULL)) {
      fprintf(stderr, "web_floor: cannot read %s\n", argv[4]);
      return 2;
    }
    define_script = g_strconcat(script, "\n;globalThis.__tavloCaptureWarmUp?.();undefined", NULL);
    g_free(script);
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_string_free(figures, TRUE);
  g_string_free(capture_figures, TRUE);
  g_free(define_script);
  return 0;
}
