// The platform's floor for opening a web address (bench/ui/web_run.sh): a bare GTK 3 +
// WebKitGTK 4.1 window of the application's size with one web view, set up as the application
// sets up its views (no accelerated compositing without a GPU render node). It loads FIRST, then
// SECOND?n=1 .. SECOND?n=RUNS one after the other, each timed from the load request to the end
// of its load, and prints {"side":"plain","navMs":[...]}.
//   web_floor FIRST_URL SECOND_URL RUNS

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

static double monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static gboolean load_next(gpointer data) {
  WebKitWebView* view = data;
  char* url = g_strdup_printf("%s?n=%d", second_url, done + 1);
  started_ms = monotonic_ms();
  webkit_web_view_load_uri(view, url);
  g_free(url);
  return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (done >= 0)
    g_string_append_printf(figures, "%s%.2f", done ? "," : "", monotonic_ms() - started_ms);
  if (++done == runs) {
    printf("{\"side\":\"plain\",\"navMs\":[%s]}\n", figures->str);
    fflush(stdout);
    gtk_main_quit();
    return;
  }
  // As in the application, the next address is asked for once the page has settled.
  g_timeout_add(done == 0 ? 1500 : 500, load_next, view);
}

int main(int argc, char** argv) {
  if (argc != 4 || atoi(argv[3]) < 1) {
    fprintf(stderr, "usage: web_floor FIRST_URL SECOND_URL RUNS\n");
    return 2;
  }
  second_url = argv[2];
  runs = atoi(argv[3]);
  figures = g_string_new("");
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
  return 0;
}
