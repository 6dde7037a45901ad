/* Records the time of exec for first_paint_shim.so, then becomes the program:
 *   exec-timed PROGRAM [ARGS...]                                                              */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: exec-timed PROGRAM [ARGS...]\n");
    return 2;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char value[32];
  snprintf(value, sizeof value, "%lld", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  setenv("DODAR_EXEC_NS", value, 1);
  execv(argv[1], argv + 1);
  perror("exec-timed");
  return 127;
}
