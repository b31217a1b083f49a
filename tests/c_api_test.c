/* Compiles the public header as C11 and drives the library's lifecycle
 * through the shared library, as a C program would. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk.h"

static int failures = 0;

#define EXPECT(expr, expected)                                                   \
  do {                                                                           \
    long got_ = (long)(expr);                                                    \
    if (got_ != (long)(expected)) {                                              \
      fprintf(stderr, "%s:%d: %s gave %ld, expected %ld\n", __FILE__, __LINE__, #expr, \
              got_, (long)(expected));                                           \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

int main(void) {
  char text[128];
  size_t size = sizeof text;
  int service = 0;
  int value = 0;
  DataRef record = {0, NULL};

  EXPECT(VelkGetError(-1, text, &size), 0);
  EXPECT(strcmp(text, "Record/file busy"), 0);
  EXPECT(size, 17);

  /* Before initialisation. */
  EXPECT(VelkLibShutDown(), -185);
  EXPECT(VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL), -185);

  EXPECT(VelkLibInit(1), 1);
  EXPECT(VelkLibInit(1), -187);
  EXPECT(VelkCreateService(NULL, NULL, 0, 0, NULL, NULL, NULL), -196);
  EXPECT(VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL), 1);
  if (service < 67108864) {
    fprintf(stderr, "service number %d below the clock seed\n", service);
    ++failures;
  }

  /* Options of a local service. */
  EXPECT(VelkGetLibOption(service, 0, &value), 1);
  EXPECT(value, -1);
  EXPECT(VelkGetLibOption(service, 4, &value), 1);
  EXPECT(value, 5);
  EXPECT(VelkSetLibOption(service, 4, 21), -42);
  EXPECT(VelkSetLibOption(service, 5, 2000), 1);
  EXPECT(VelkGetLibOption(service, 8, &value), 1);
  EXPECT(value, -1);
  EXPECT(VelkGetLibOption(service, 9, &value), -196);
  EXPECT(value, 0);
  EXPECT(VelkSetServiceOption(service, 0, 1), 1);
  EXPECT(VelkGetServiceOption(service, 0, &value), 1);
  EXPECT(value, -1);
  EXPECT(VelkGetServiceOption(service, 1, &value), -196);

  /* The named constants of the header agree with the library. */
  EXPECT(VELK_CODE(VELK_E_BUSY), -1);
  EXPECT(VELK_CODE(VELK_E_NOT_FOUND), -12);
  EXPECT(VELK_CODE(VELK_E_END_OF_FILE), -3);
  size = sizeof text;
  EXPECT(VelkGetError(VELK_CODE(VELK_E_FILE_TYPE), text, &size), VELK_E_FILE_TYPE);
  EXPECT(strcmp(text, "Invalid file type or contents"), 0);
  size = sizeof text;
  EXPECT(VelkGetError(VELK_CODE(VELK_E_INVALID_PARAMETER), text, &size), 195);
  EXPECT(strcmp(text, "A parameter passed to a Velk library call is invalid"), 0);
  EXPECT(VelkGetLibOption(service, VELK_LIB_BLOCK_BUFFERS, &value), 1);
  EXPECT(value, 5);
  EXPECT(VelkGetLibOption(service, VELK_LIB_MEMORY_MAP + 1, &value), VELK_CODE(VELK_E_INVALID_PARAMETER));
  /* VELK_TEST_READ_MAP=off: the file calls below read without the file map. */
  if (getenv("VELK_TEST_READ_MAP") != NULL && strcmp(getenv("VELK_TEST_READ_MAP"), "off") == 0) {
    EXPECT(VelkSetLibOption(service, VELK_LIB_MEMORY_MAP, 0), 1);
  }
  EXPECT(VelkOpen(service, &value, "/nonexistent/velk", 0, NULL, NULL, VELK_OPEN_READ_ONLY),
         VELK_CODE(VELK_E_NO_SUCH_FILE));
  EXPECT(VelkOpen(service, &value, "/nonexistent/velk", 0, NULL, NULL, 0x02),
         VELK_CODE(VELK_E_INVALID_PARAMETER));
  {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", VELK_VERSION_MAJOR, VELK_VERSION_MINOR, VELK_VERSION_PATCH);
    EXPECT(strcmp(version, VELK_VERSION_STRING), 0);
  }

  /* No handle is open: every handle call is refused, none succeeds. */
  EXPECT(VelkRead(1000, &record, 0), -184);
  EXPECT(VelkClose(1000), -184);
  EXPECT(VelkRead(1000, NULL, 0), -196);

  EXPECT(VelkLibShutDown(), -187);
  EXPECT(VelkDestroyService(service), 1);
  EXPECT(VelkDestroyService(service), -183);
  EXPECT(VelkLibShutDown(), 1);
  EXPECT(VelkLibShutDown(), -186);
  EXPECT(VelkGetLibOption(service, 0, &value), -183);

  if (failures != 0) return 1;
  printf("c api ok\n");
  return 0;
}
