/* Compiles the public header as C11 and calls the library through it. */
#include <stdio.h>
#include <string.h>

#include "velk.h"

int main(void) {
  char text[64];
  size_t size = sizeof text;
  if (VelkGetError(-1, text, &size) != 0 || strcmp(text, "Record/file busy") != 0 || size != 17) {
    fprintf(stderr, "VelkGetError(-1) failed\n");
    return 1;
  }
  DataRef ref = {0, NULL};
  (void)ref;
  printf("c api ok\n");
  return 0;
}
