// The plain side of the editor benchmark (bench/ui/run.sh): a bare GTK 3 + WebKitGTK 4.1 window
// of the application's size with one web view, set up as the application sets up its own (no
// accelerated compositing without a GPU render node). It loads PAGE, waits for its first paint,
// runs SCRIPT in it (as the application runs TAVLO_E2E_SCRIPT) and prints what the script posts
// to the message handler "bench", then exits.
//   editor_page PAGE_URL SCRIPT_FILE

#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

#include "bare_webkit.h"

static int status = 1;

static void posted(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                   gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
  status = 0;
  gtk_main_quit();
}

// The script runs as the body of a function that first waits two animation frames: the page's
// first frame has been painted, as in the application before TAVLO_E2E_SCRIPT.
static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, (const char*)data, -1, NULL, NULL, NULL,
                                                 NULL, NULL, NULL);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: editor_page PAGE_URL SCRIPT_FILE\n");
    return 2;
  }
  GError* error = NULL;
  char* script = NULL;
  if (!g_file_get_contents(argv[2], &script, NULL, &error)) {
    fprintf(stderr, "editor_page: %s\n", error->message);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = NULL;
  WebKitWebView* view = bare_bench_view(&window, 800, 600, G_CALLBACK(posted));
  char* body = g_strconcat(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));\n", script,
      NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), body);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(body);
  g_free(script);
  return status;
}
