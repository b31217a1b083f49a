/* A program of a velk user: prints the version it was compiled against and
 * runs one call of the library it was linked with. */
#include <stdio.h>
#include <velk.h>

int main(void) {
  char text[64];
  size_t size = sizeof text;
  if (VelkGetError(VELK_CODE(VELK_E_NOT_FOUND), text, &size) != VELK_E_NOT_FOUND) return 1;
  printf("velk %s: %s\n", VELK_VERSION_STRING, text);
  return 0;
}
