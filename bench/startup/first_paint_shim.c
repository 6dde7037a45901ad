/* Preloaded into a Qt program under X: writes the microseconds from exec (DODAR_EXEC_NS, set by
 * exec-timed) to the first image put to the X server into the file DODAR_FIRST_PAINT_FILE.
 * Qt's xcb backing store flushes through MIT-SHM, or through a plain put where shared memory is
 * not available. The prototypes are libxcb's; the types are spelled out to need no -dev package. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct {
  unsigned int sequence;
} cookie_t;
typedef struct connection connection_t;

/* The platform plugin loads libxcb privately (dlopen), out of RTLD_NEXT's reach. */
static void* real(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  void* found = handle != NULL ? dlsym(handle, name) : NULL;
  if (found == NULL) abort();
  return found;
}

static void mark(void) {
  static int done;
  if (done) return;
  done = 1;
  const char* start = getenv("DODAR_EXEC_NS");
  const char* path = getenv("DODAR_FIRST_PAINT_FILE");
  if (start == NULL || path == NULL) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec - atoll(start);
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "%lld\n", ns / 1000);
  fclose(f);
}

cookie_t xcb_shm_put_image(connection_t* c, uint32_t drawable, uint32_t gc, uint16_t total_width, uint16_t total_height,
                           uint16_t src_x, uint16_t src_y, uint16_t src_width, uint16_t src_height, int16_t dst_x,
                           int16_t dst_y, uint8_t depth, uint8_t format, uint8_t send_event, uint32_t shmseg,
                           uint32_t offset) {
  typedef cookie_t (*fn)(connection_t*, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                         int16_t, int16_t, uint8_t, uint8_t, uint8_t, uint32_t, uint32_t);
  static fn next;
  if (next == NULL) next = (fn)real("libxcb-shm.so.0", "xcb_shm_put_image");
  mark();
  return next(c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height, dst_x, dst_y, depth, format,
              send_event, shmseg, offset);
}

cookie_t xcb_put_image(connection_t* c, uint8_t format, uint32_t drawable, uint32_t gc, uint16_t width, uint16_t height,
                       int16_t dst_x, int16_t dst_y, uint8_t left_pad, uint8_t depth, uint32_t data_len,
                       const uint8_t* data) {
  typedef cookie_t (*fn)(connection_t*, uint8_t, uint32_t, uint32_t, uint16_t, uint16_t, int16_t, int16_t, uint8_t, uint8_t,
                         uint32_t, const uint8_t*);
  static fn next;
  if (next == NULL) next = (fn)real("libxcb.so.1", "xcb_put_image");
  mark();
  return next(c, format, drawable, gc, width, height, dst_x, dst_y, left_pad, depth, data_len, data);
}
