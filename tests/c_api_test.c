/* Compiles the public header as C11 and drives the library's lifecycle
 * through the shared library, as a C program would.
 *
 * With no arguments the service is local and the file lives in a temporary
 * folder. With HOST PORT TLS CAFILE (CAFILE "-" for none) the service is a
 * remote one on that velk-server, whose library options the calls then read
 * and set, and the file path is relative to its data root. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* A keyed file through the C structures: create, write, read back by key,
 * read on, remove, erase. `path` names the file on the service. */
static void FileCalls(int service, const char *path) {
  int handle = 0;
  char row[21] = "K0001first record...";
  DataRef data = {20, row};
  DataRef key = {5, row};
  DataRef out = {0, NULL};
  EXPECT(VelkFileCreate(service, path, 1, 20, 0, 0, "[0:1:5]", 0, 1, 0), 1);
  EXPECT(VelkFileCreate(service, path, 1, 20, 0, 0, "[0:1:5]", 0, 1, 0), VELK_CODE(VELK_E_NO_SUCH_FILE));
  EXPECT(VelkOpen(service, &handle, path, 0, NULL, NULL, 0), 20);
  EXPECT(VelkWrite(handle, &data, 0), 1);
  EXPECT(VelkWrite(handle, &data, 0), VELK_CODE(VELK_E_NOT_FOUND));
  memcpy(row, "K0002second record..", 20);
  EXPECT(VelkWrite(handle, &data, 0), 1);
  key.data = (void *)"K0001";
  EXPECT(VelkKeyRead(handle, &out, &key, 0, 0), 1);
  EXPECT(out.length, 20);
  EXPECT(out.length == 20 && memcmp(out.data, "K0001first record...", 20) == 0, 1);
  EXPECT(VelkRead(handle, &out, 0), 1);
  EXPECT(out.length == 20 && memcmp(out.data, "K0002second record..", 20) == 0, 1);
  EXPECT(VelkRead(handle, &out, 0), VELK_CODE(VELK_E_END_OF_FILE));
  EXPECT(VelkKeyRemove(handle, &key), 1);
  EXPECT(VelkKeyRead(handle, &out, &key, 0, 0), VELK_CODE(VELK_E_NOT_FOUND));
  EXPECT(VelkErase(service, path), VELK_CODE(VELK_E_BUSY));
  EXPECT(VelkClose(handle), 1);
  EXPECT(VelkErase(service, path), 1);
  EXPECT(VelkOpen(service, &handle, path, 0, NULL, NULL, 0), VELK_CODE(VELK_E_NO_SUCH_FILE));
}

int main(int argc, char **argv) {
  char text[128];
  size_t size = sizeof text;
  int service = 0;
  int value = 0;
  DataRef record = {0, NULL};
  const int remote = argc == 5;
  char folder[] = "/tmp/velk-c-api-XXXXXX";
  char path[64];
  const char *missing = remote ? "nonexistent/velk" : "/nonexistent/velk";

  if (argc != 1 && !remote) {
    fprintf(stderr, "usage: %s [HOST PORT TLS CAFILE]\n", argv[0]);
    return 2;
  }
  if (remote) {
    snprintf(path, sizeof path, "c_api.dat");
  } else {
    if (mkdtemp(folder) == NULL) return 2;
    snprintf(path, sizeof path, "%s/c_api.dat", folder);
  }

  EXPECT(VelkGetError(-1, text, &size), 0);
  EXPECT(strcmp(text, "Record/file busy"), 0);
  EXPECT(size, 17);

  /* Before initialisation. */
  EXPECT(VelkLibShutDown(), -185);
  EXPECT(VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL), -185);

  EXPECT(VelkLibInit(1), 1);
  EXPECT(VelkLibInit(1), -187);
  EXPECT(VelkCreateService(NULL, NULL, 0, 0, NULL, NULL, NULL), -196);
  if (remote) {
    EXPECT(VelkCreateService(&service, argv[1], (unsigned)atoi(argv[2]), atoi(argv[3]),
                             strcmp(argv[4], "-") == 0 ? NULL : argv[4], "user", "secret"), 1);
  } else {
    EXPECT(VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL), 1);
  }
  if (service < 67108864) {
    fprintf(stderr, "service number %d below the clock seed\n", service);
    ++failures;
  }

  /* Options of the service (a remote one reads and sets the server's). */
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
  if (!remote && getenv("VELK_TEST_READ_MAP") != NULL && strcmp(getenv("VELK_TEST_READ_MAP"), "off") == 0) {
    EXPECT(VelkSetLibOption(service, VELK_LIB_MEMORY_MAP, 0), 1);
  }
  EXPECT(VelkOpen(service, &value, missing, 0, NULL, NULL, VELK_OPEN_READ_ONLY),
         VELK_CODE(VELK_E_NO_SUCH_FILE));
  EXPECT(VelkOpen(service, &value, missing, 0, NULL, NULL, 0x02), VELK_CODE(VELK_E_INVALID_PARAMETER));
  FileCalls(service, path);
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
  if (!remote) rmdir(folder);

  if (failures != 0) return 1;
  printf("c api ok\n");
  return 0;
}
