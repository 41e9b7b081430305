// A tiny X client for the end-to-end screen tests: it paints on the root window.
//   xpaint fill X Y W H RRGGBB       one filled rectangle, then exit
//   xpaint anim FPS X Y W H          keeps repainting the rectangle (a moving bar on a changing
//                                    background) FPS times a second until it is ended
//   xpaint scroll FPS X Y W H        a page of text-like lines (dark "words" on white) that
//                                    scrolls up by 4 pixels FPS times a second until it is ended
//   xpaint marker X Y SIZE PERIOD_MS a row of 4 squares (SIZE px) showing a 4-bit code of a
//                                    counter, one step every PERIOD_MS; after each step it prints
//                                    "mark N MS" (N the counter, MS wall-clock milliseconds once
//                                    the X server has done the drawing)
//   xpaint cursor GLYPH X Y W H      an input-only window over the rectangle whose pointer is
//                                    the cursor font's GLYPH (60 the hand), as a program sets
//                                    its own; kept until it is ended
// The code is a cyclic Gray code of the counter modulo 16: successive codes differ in one square,
// so a capture taken between two requests shows either the old or the new code, never a third.
#include <X11/Xlib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop = 0;
static void onSignal(int sig) {
  (void)sig;
  stop = 1;
}

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static void sleepUntil(struct timespec* next, long stepNs) {
  next->tv_nsec += stepNs;
  while (next->tv_nsec >= 1000000000L) {
    next->tv_nsec -= 1000000000L;
    next->tv_sec++;
  }
  while (!stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, NULL) != 0) {
  }
}

static void fill(Display* d, Window root, GC gc, unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, (unsigned)w, (unsigned)h);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xpaint fill|anim|marker ...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xpaint: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, NULL);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  setvbuf(stdout, NULL, _IOLBF, 0);

  if (strcmp(argv[1], "cursor") == 0 && argc == 7) {
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.cursor = XCreateFontCursor(d, (unsigned)atoi(argv[2]));
    Window w = XCreateWindow(d, root, atoi(argv[3]), atoi(argv[4]), (unsigned)atoi(argv[5]),
                             (unsigned)atoi(argv[6]), 0, 0, InputOnly, CopyFromParent,
                             CWOverrideRedirect | CWCursor, &a);
    XMapWindow(d, w);
    XSync(d, False);
    while (!stop) {
      struct timespec ts = {0, 50 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
    return 0;
  }
  if (strcmp(argv[1], "fill") == 0 && argc == 7) {
    fill(d, root, gc, strtoul(argv[6], NULL, 16), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]),
         atoi(argv[5]));
    XSync(d, False);
  } else if (strcmp(argv[1], "anim") == 0 && argc == 7) {
    int fps = atoi(argv[2]);
    int x = atoi(argv[3]), y = atoi(argv[4]), w = atoi(argv[5]), h = atoi(argv[6]);
    if (fps < 1) fps = 1;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (unsigned n = 0; !stop; n++) {
      unsigned long bg = ((n * 7u) & 0xffu) << 16 | ((n * 13u) & 0xffu) << 8 | ((n * 3u) & 0xffu);
      fill(d, root, gc, bg, x, y, w, h);
      int bar = w / 8 > 0 ? w / 8 : 1;
      fill(d, root, gc, 0xffffff, x + (int)((n * 9u) % (unsigned)(w - bar + 1)), y, bar, h);
      XSync(d, False);
      sleepUntil(&next, 1000000000L / fps);
    }
  } else if (strcmp(argv[1], "scroll") == 0 && argc == 7) {
    int fps = atoi(argv[2]);
    int x = atoi(argv[3]), y = atoi(argv[4]), w = atoi(argv[5]), h = atoi(argv[6]);
    if (fps < 1) fps = 1;
    enum { step = 4, line = 20, glyph = 9 };
    fill(d, root, gc, 0xffffff, x, y, w, h);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (unsigned row = 0; !stop; row += step) {
      XCopyArea(d, root, root, gc, x, y + step, (unsigned)w, (unsigned)(h - step), x, y);
      fill(d, root, gc, 0xffffff, x, y + h - step, w, step);
      // Rows 4..12 of each 20-pixel line hold glyphs: runs of 5..12 glyphs of 9 pixels, a
      // space between words, a ragged right margin; the pattern depends on the line number.
      enum { maxPts = 4 * 4096 };
      static XPoint pts[maxPts];
      int npts = 0;
      for (unsigned r = row; r < row + step; r++) {
        unsigned n = r / line, inLine = r % line;
        if (inLine < 4 || inLine > 12) continue;
        unsigned seed = n * 2654435761u;
        int px = x + 12, end = x + w - 12 - (int)(seed % 200u);
        while (px < end) {
          seed = seed * 1103515245u + 12345u;
          int len = 5 + (int)((seed >> 16) % 8u);
          for (int g = 0; g < len && px + glyph <= end; g++, px += glyph + 1) {
            unsigned pattern = (seed >> (g % 16)) ^ (inLine * 37u);
            for (int c = 0; c < glyph && npts < maxPts; c++)
              if ((pattern >> (c % 8)) & 1u) {
                pts[npts].x = (short)(px + c);
                pts[npts].y = (short)(y + h - step + (int)(r - row));
                npts++;
              }
          }
          px += glyph;
        }
      }
      XSetForeground(d, gc, 0x202020);
      XDrawPoints(d, root, gc, pts, npts, CoordModeOrigin);
      XSync(d, False);
      sleepUntil(&next, 1000000000L / fps);
    }
  } else if (strcmp(argv[1], "marker") == 0 && argc == 6) {
    int x = atoi(argv[2]), y = atoi(argv[3]), size = atoi(argv[4]);
    long period = atol(argv[5]);
    if (period < 1) period = 1;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned shown = ~0u;
    for (unsigned n = 0; !stop; n++) {
      unsigned m = n & 15u, code = m ^ (m >> 1);
      for (int b = 0; b < 4; b++) {
        unsigned bit = (code >> b) & 1u;
        if (shown != ~0u && ((shown >> b) & 1u) == bit) continue;
        fill(d, root, gc, bit ? 0xffffff : 0x000000, x + b * size, y, size, size);
      }
      shown = code;
      XSync(d, False);
      printf("mark %u %.3f\n", n, nowMs());
      sleepUntil(&next, period * 1000000L);
    }
  } else {
    fprintf(stderr, "xpaint: bad arguments\n");
    return 2;
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
