// What the bare WebKitGTK programs of bench/ui share with the application's set-up.
#ifndef TAVLO_BENCH_UI_BARE_WEBKIT_H
#define TAVLO_BENCH_UI_BARE_WEBKIT_H

#include <glib.h>

// The application turns accelerated compositing off unless a GPU render node exists.
static inline gboolean has_gpu_render_node(void) {
  GDir* dir = g_dir_open("/dev/dri", 0, NULL);
  if (!dir) return FALSE;
  gboolean found = FALSE;
  const char* name;
  while (!found && (name = g_dir_read_name(dir))) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

#ifdef WEBKIT_TYPE_WEB_VIEW
// A window of the given size holding one web view that posts to the message handler "bench"
// (`posted` receives those messages) and may read file: pages, set up as the application sets
// up its own view.
static inline WebKitWebView* bare_bench_view(GtkWidget** window, int width, int height,
                                             GCallback posted) {
  *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(*window), width, height);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", posted, NULL);
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(*window), GTK_WIDGET(view));
  return view;
}
#endif

#endif
