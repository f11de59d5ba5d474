/* Frames that reach the X server for one window, counted outside the page.

   Usage: pellix-frame-counter WINDOW-ID

   Watches the window and every window inside it: prints "ready" once
   watching, then one line per event, "<kind> <ms>" with the wall-clock time
   in milliseconds at which the event arrived: "map" and "unmap" for the
   window itself, "damage" whenever something was drawn into it (the damage
   is taken away at once, so the next drawing reports again). Drawing that
   makes up one frame may arrive as several events; the reader groups those
   that arrive within a few milliseconds. Ends when standard input closes or
   the window is destroyed. */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* A damage object on `window` and each window below it. */
static void watch_tree(Display* display, Window window) {
  XDamageCreate(display, window, XDamageReportNonEmpty);
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) watch_tree(display, children[i]);
  if (children != NULL) XFree(children);
}

static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0; /* a child window that went away meanwhile */
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
    return 2;
  }
  const Window window = (Window)strtoul(argv[1], NULL, 0);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "display_unavailable\n");
    return 1;
  }
  int damage_event, damage_error;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "damage_unavailable\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  XSelectInput(display, window, StructureNotifyMask);
  watch_tree(display, window);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  struct pollfd fds[2] = {{.fd = ConnectionNumber(display), .events = POLLIN}, {.fd = 0, .events = POLLIN}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      const double at = now_ms();
      if (event.type == damage_event + XDamageNotify) {
        XDamageNotifyEvent* damage = (XDamageNotifyEvent*)&event;
        XDamageSubtract(display, damage->damage, None, None);
        printf("damage %.3f\n", at);
      } else if (event.type == MapNotify && event.xmap.window == window) {
        printf("map %.3f\n", at);
      } else if (event.type == UnmapNotify && event.xunmap.window == window) {
        printf("unmap %.3f\n", at);
      } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
        return 0;
      }
    }
    fflush(stdout);
    if (poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
