/* customers: a keyed file of customers, reached by customer number and by
 * city. Creates the file in the directory given as the argument (the current
 * one by default), writes, reads, lists, updates and removes records, and
 * erases the file again. The tutorial in docs/tutorial.md walks through it.
 *
 *   cc customers.c -lvelk -o customers && ./customers /tmp */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <velk.h>

/* Prints what failed and the library's text for the code. */
static int check(int code, const char *what) {
  if (code < 0) {
    char text[256];
    size_t size = sizeof text;
    VelkGetError(code, text, &size);
    fprintf(stderr, "%s failed: %d (error %d: %s)\n", what, code, ~code, text);
  }
  return code;
}

/* A record is three fields split by the separator byte 0x8A: name, city,
 * balance. The customer number is the key kept outside the data. */
static int add(int file, const char *number, const char *name, const char *city, const char *balance) {
  char data[128];
  int length = snprintf(data, sizeof data, "%s\x8a%s\x8a%s", name, city, balance);
  DataRef record = {length, data};
  DataRef key = {(int32_t)strlen(number), (void *)number};
  return VelkKeyWrite(file, &record, &key, 0);
}

static void show(const DataRef *record) {
  /* Record data is not zero-terminated; print it with its length, the
   * separators as " | ". */
  const char *bytes = record->data;
  for (int i = 0; i < record->length && bytes[i] != '\0'; ++i) {
    if ((unsigned char)bytes[i] == 0x8a) {
      fputs(" | ", stdout);
    } else {
      putchar(bytes[i]);
    }
  }
  putchar('\n');
}

int main(int argc, char **argv) {
  char path[1024];
  snprintf(path, sizeof path, "%s/customers.vk", argc > 1 ? argv[1] : ".");

  if (check(VelkLibInit(0), "VelkLibInit") < 0) return 1;
  int service = 0;
  if (check(VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL), "VelkCreateService") < 0) return 1;
  VelkErase(service, path); /* a file left by an earlier run */

  /* Key 0: the 6-byte customer number, kept outside the data. Key 1, named
   * City: field 2 (fields count from 1; field 0 is the whole record), 12
   * bytes, translated to upper case. Records up to 100 bytes,
   * packed by length (map-based). */
  if (check(VelkFileCreate(service, path, VELK_KIND_KEYED, 100, 6, 0, "6,[\"City\":2:1:12:\"C\"]",
                           VELK_CREATE_MAP_BASED, 0, 0x8a),
            "VelkFileCreate") < 0)
    return 1;

  int file = 0;
  if (check(VelkOpen(service, &file, path, 0, NULL, NULL, VELK_OPEN_SHARED), "VelkOpen") < 0) return 1;
  int failures = 0;
  failures += check(add(file, "C00042", "Ada Byron", "London", "120.00"), "add C00042") < 0;
  failures += check(add(file, "C00007", "Blaise Pascal", "Paris", "75.50"), "add C00007") < 0;
  failures += check(add(file, "C00019", "Emmy Noether", "Erlangen", "310.25"), "add C00019") < 0;
  failures += check(add(file, "C00023", "Alan Turing", "london", "42.00"), "add C00023") < 0;

  /* A second write with an existing customer number is refused: -12. */
  if (add(file, "C00042", "Someone Else", "Rome", "0") != VELK_CODE(VELK_E_NOT_FOUND)) ++failures;

  /* By customer number. */
  DataRef record = {0, NULL};
  DataRef key = {6, "C00019"};
  if (check(VelkKeyRead(file, &record, &key, 0, VELK_READ_PLAIN), "VelkKeyRead") == 1) {
    printf("C00019: ");
    show(&record);
  } else {
    ++failures;
  }

  /* Everyone in London, whatever the case: key 1 from "LONDON" on. The key
   * given is shorter than the key, so no record matches it exactly (-12);
   * the handle is left where it would be, and sequential reads go on from
   * there in key 1's order. */
  printf("in London:\n");
  DataRef city = {6, "LONDON"};
  int londoners = 0;
  int code = VelkKeyRead(file, &record, &city, 1, VELK_READ_PLAIN);
  if (code == VELK_CODE(VELK_E_NOT_FOUND)) code = VelkRead(file, &record, VELK_READ_PLAIN);
  for (; code == 1; code = VelkRead(file, &record, VELK_READ_PLAIN)) {
    const char *field = memchr(record.data, 0x8a, (size_t)record.length);
    if (field == NULL || strncasecmp(field + 1, "london", 6) != 0) break; /* the next city */
    char number[16];
    DataRef current = {sizeof number, number};
    check(VelkGetKey(file, &current, 0, VELK_KEY_CURRENT), "VelkGetKey");
    printf("  %.*s: ", current.length, number);
    show(&record);
    ++londoners;
  }
  if (londoners != 2) ++failures;

  /* Every customer in number order; the end of the file is -3. */
  int count = 0;
  for (code = VelkRecordRead(file, &record, 1, 0, VELK_READ_PLAIN); code == 1;
       code = VelkRead(file, &record, VELK_READ_PLAIN))
    ++count;
  if (code != VELK_CODE(VELK_E_END_OF_FILE) || count != 4) ++failures;
  printf("%d customers\n", count);

  /* Update under a record lock, then remove. */
  key.data = "C00007";
  if (check(VelkKeyRead(file, &record, &key, 0, VELK_READ_LOCK), "VelkKeyRead (lock)") == 1) {
    char data[] = "Blaise Pascal\x8aParis\x8a" "99.99";
    DataRef changed = {(int32_t)strlen(data), data};
    failures += check(VelkKeyWrite(file, &changed, &key, 1), "VelkKeyWrite (replace)") < 0;
  }
  failures += check(VelkKeyRemove(file, &key), "VelkKeyRemove") < 0;
  if (VelkKeyRead(file, &record, &key, 0, VELK_READ_PLAIN) != VELK_CODE(VELK_E_NOT_FOUND)) ++failures;

  int left = 0;
  check(VelkGetFileInfo(file, VELK_INFO_RECORD_COUNT, &left), "VelkGetFileInfo");
  printf("%d customers left\n", left);
  if (left != 3) ++failures;

  check(VelkClose(file), "VelkClose");
  check(VelkErase(service, path), "VelkErase");
  check(VelkDestroyService(service), "VelkDestroyService");
  check(VelkLibShutDown(), "VelkLibShutDown");
  return failures == 0 ? 0 : 1;
}
