// The measuring hand of the typing benchmark (bench/ui/typing/run.sh): real key presses through
// the X server's XTest extension, and the screen read back with XGetImage until the typed
// character shows. It knows nothing of the program under test: a window, a region of it and
// the processes whose CPU time counts.
//
//   typing_probe keys WINDOW X Y W H COUNT GAP_MS PID...
//     COUNT keys, a letter and BackSpace in turn (the caret stays put, so the region stays the
//     caret's line); each is timed from the press to the first change of the region, then the
//     probe waits GAP_MS before the next. A key whose region has not changed after 3 s counts
//     as lost.
//   typing_probe burst WINDOW X Y W H GAP_MS QUIET_MS TEXT PID...
//     TEXT (letters and spaces) typed with GAP_MS between keys, on a fixed schedule (the region
//     is read between keys only where a read fits); then the region is watched until it has not
//     changed for QUIET_MS (at most 60 s). The figure is the time from the last key's press to
//     the region's last change; the mean spacing the keys went out with is printed too.
//
// Both print one JSON object: the figures, the keys sent and the CPU time (user and system, all
// threads) that the PIDs and all their descendant processes used from the first key to the end.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  if (ms <= 0) return;
  struct timespec t = {(time_t)(ms / 1e3), (long)((ms - (time_t)(ms / 1e3) * 1e3) * 1e6)};
  nanosleep(&t, NULL);
}

// ---- CPU time of process trees ----

// utime + stime of one process in clock ticks, and its parent; 0 when it is gone.
static long long process_ticks(int pid, int* parent) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold spaces: the fields start after its closing parenthesis.
  char* p = strrchr(buf, ')');
  if (!p) return 0;
  char state;
  int ppid;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(p + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid, &utime,
             &stime) != 4)
    return 0;
  if (parent) *parent = ppid;
  return (long long)(utime + stime);
}

// The CPU time in ms of the main thread of `pid` (for the application: the toolkit's thread,
// which takes the keys from the X server, hands them to the web process and receives the page's
// calls), from the scheduler's nanosecond count; 0 when it is gone.
static double main_thread_ms(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  int got = fscanf(f, "%llu", &ns);
  fclose(f);
  return got == 1 ? (double)ns / 1e6 : 0;
}

// The CPU time in ms of the roots and every process below them, as /proc shows it now.
static double tree_cpu_ms(const int* roots, int nroots) {
  enum { kMax = 8192 };
  static int pids[kMax], parents[kMax];
  static long long ticks[kMax];
  int n = 0;
  DIR* dir = opendir("/proc");
  struct dirent* e;
  while (dir && (e = readdir(dir)) && n < kMax) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    int parent = 0;
    ticks[n] = process_ticks(pid, &parent);
    pids[n] = pid;
    parents[n] = parent;
    n++;
  }
  if (dir) closedir(dir);
  long long total = 0;
  for (int i = 0; i < n; i++) {
    // Walk up the parents: a process counts when a root is among its ancestors (or itself).
    int at = pids[i];
    for (int depth = 0; at > 1 && depth < 64; depth++) {
      int hit = 0;
      for (int r = 0; r < nroots; r++) hit |= roots[r] == at;
      if (hit) {
        total += ticks[i];
        break;
      }
      int up = 0;
      for (int j = 0; j < n; j++)
        if (pids[j] == at) up = parents[j];
      at = up;
    }
  }
  return total * 1000.0 / sysconf(_SC_CLK_TCK);
}

// ---- the region ----

typedef struct {
  Display* display;
  Window window;
  int x, y, w, h;
} Area;

// A hash of the region's pixels now; 0 when the window cannot be read.
static uint64_t region_hash(const Area* r) {
  XImage* image = XGetImage(r->display, r->window, r->x, r->y, (unsigned)r->w, (unsigned)r->h,
                            AllPlanes, ZPixmap);
  if (!image) return 0;
  uint64_t h = 1469598103934665603ull;
  for (int row = 0; row < r->h; row++) {
    const unsigned char* p =
        (const unsigned char*)image->data + (size_t)row * image->bytes_per_line;
    for (int i = 0; i < r->w * image->bits_per_pixel / 8; i++) h = (h ^ p[i]) * 1099511628211ull;
  }
  XDestroyImage(image);
  return h ? h : 1;
}

// Polls the region until its hash differs from `before`; the time of that change, or -1 after
// timeout_ms.
static double wait_for_change(const Area* r, uint64_t before, double timeout_ms) {
  double end = now_ms() + timeout_ms;
  for (;;) {
    uint64_t h = region_hash(r);
    double t = now_ms();
    if (h != before) return t;
    if (t > end) return -1;
    sleep_ms(0.25);
  }
}

// ---- keys ----

static void press(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double percentile(double* xs, int n, double p) {
  if (n == 0) return -1;
  qsort(xs, (size_t)n, sizeof *xs, compare);
  int at = (int)(p / 100.0 * n + 0.999999) - 1;
  if (at < 0) at = 0;
  if (at >= n) at = n - 1;
  return xs[at];
}

static int usage(void) {
  fprintf(stderr,
          "usage: typing_probe keys WINDOW X Y W H COUNT GAP_MS PID...\n"
          "       typing_probe burst WINDOW X Y W H GAP_MS QUIET_MS TEXT PID...\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 9) return usage();
  int burst = strcmp(argv[1], "burst") == 0;
  if (!burst && strcmp(argv[1], "keys") != 0) return usage();
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "typing_probe: cannot open the display\n");
    return 1;
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    fprintf(stderr, "typing_probe: the X server has no XTest\n");
    return 1;
  }
  Area r = {display,       (Window)strtoul(argv[2], NULL, 0),
            atoi(argv[3]), atoi(argv[4]),
            atoi(argv[5]), atoi(argv[6])};
  int first_pid = burst ? 10 : 9;
  if (argc <= first_pid) return usage();
  int npids = argc - first_pid;
  int* pids = calloc((size_t)npids, sizeof *pids);
  for (int i = 0; i < npids; i++) pids[i] = atoi(argv[first_pid + i]);

  if (!burst) {
    int count = atoi(argv[7]);
    double gap = atof(argv[8]);
    double* lat = calloc((size_t)count, sizeof *lat);
    int measured = 0, lost = 0;
    double cpu0 = tree_cpu_ms(pids, npids), main0 = main_thread_ms(pids[0]), t0 = now_ms();
    for (int i = 0; i < count; i++) {
      uint64_t before = region_hash(&r);
      double sent = now_ms();
      press(display, i % 2 == 0 ? (KeySym)(XK_a + (i / 2) % 26) : XK_BackSpace);
      double seen = wait_for_change(&r, before, 3000);
      if (seen < 0)
        lost++;
      else
        lat[measured++] = seen - sent;
      sleep_ms(gap);
    }
    double cpu = tree_cpu_ms(pids, npids) - cpu0, wall = now_ms() - t0;
    double main_cpu = main_thread_ms(pids[0]) - main0;
    double sum = 0;
    for (int i = 0; i < measured; i++) sum += lat[i];
    double mean = measured ? sum / measured : -1;
    printf("{\"keys\":%d,\"measured\":%d,\"lost\":%d,\"medianMs\":%.2f,", count, measured, lost,
           percentile(lat, measured, 50));
    printf("\"p95Ms\":%.2f,\"meanMs\":%.2f,\"cpuMs\":%.1f,\"cpuPerKeyMs\":%.2f,\"wallMs\":%.0f,",
           percentile(lat, measured, 95), mean, cpu, cpu / count, wall);
    printf("\"mainThreadCpuMs\":%.1f}\n", main_cpu);
    return lost ? 3 : 0;
  }

  double gap = atof(argv[7]), quiet = atof(argv[8]);
  const char* text = argv[9];
  double cpu0 = tree_cpu_ms(pids, npids), main0 = main_thread_ms(pids[0]);
  double look = now_ms();
  uint64_t last_hash = region_hash(&r);
  double last_change = now_ms(), last_key = 0, first_key = 0;
  // How long one look at the region takes (the newest look's time): keys keep their schedule,
  // so the screen is read between two keys only when a look fits before the next one. Reading
  // the region back to back instead stretched the spacing to the time of a read (a few ms for a
  // large region, more on a loaded machine), and a slower page was then typed into more slowly.
  double look_ms = now_ms() - look;
  int sent = 0;
  for (const char* c = text; *c; c++) {
    double due = first_key + sent * gap;
    while (sent > 0 && now_ms() + look_ms < due) {
      look = now_ms();
      uint64_t h = region_hash(&r);
      double t = now_ms();
      look_ms = t - look;
      if (h != last_hash) {
        last_hash = h;
        last_change = t;
      }
    }
    if (sent > 0) sleep_ms(due - now_ms());
    KeySym sym = *c == ' ' ? XK_space : (KeySym)(unsigned char)*c;
    press(display, sym);
    last_key = now_ms();
    if (sent == 0) first_key = last_key;
    sent++;
  }
  double give_up = last_key + 60000;
  for (;;) {
    uint64_t h = region_hash(&r);
    double t = now_ms();
    if (h != last_hash) {
      last_hash = h;
      last_change = t;
    } else if (t - last_change >= quiet || t > give_up) {
      break;
    }
    sleep_ms(0.5);
  }
  double cpu = tree_cpu_ms(pids, npids) - cpu0, main_cpu = main_thread_ms(pids[0]) - main0;
  double settled = last_change - last_key;
  printf(
      "{\"keys\":%d,\"spacingMs\":%.2f,\"settledMs\":%.1f,\"timedOut\":%s,\"cpuMs\":%.1f,"
      "\"cpuPerKeyMs\":%.2f,\"mainThreadCpuMs\":%.1f}\n",
      sent, sent > 1 ? (last_key - first_key) / (sent - 1) : 0.0, settled < 0 ? 0 : settled,
      now_ms() > give_up ? "true" : "false", cpu, cpu / sent, main_cpu);
  return 0;
}
