// A control side of the typing benchmark (bench/ui/typing/run.sh): a bare GTK 3 + WebKitGTK 4.1
// window of the given size with one web view, set up as the application sets up its own (no
// accelerated compositing without a GPU render node). It shows PAGE and prints every message
// the page posts to the handler "bench" (where the page's editor sits, when it is ready); it runs
// until it is killed, so the runner can type into it.
//   typing_window PAGE_URL WIDTH HEIGHT

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include "../bare_webkit.h"

static void posted(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                   gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: typing_window PAGE_URL WIDTH HEIGHT\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = NULL;
  WebKitWebView* view = bare_bench_view(&window, atoi(argv[2]), atoi(argv[3]), G_CALLBACK(posted));
  gtk_window_set_title(GTK_WINDOW(window), "typing control");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_main();
  return 0;
}
