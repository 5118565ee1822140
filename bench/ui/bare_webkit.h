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

#endif
