/* indexed: an indexed file of fixed-length records reached by record number.
 * Writes records 0..9 and record 20 (which fills 10..19 with zeros), reads
 * them back by number and in sequence, and erases the file.
 *
 *   cc indexed.c -lvelk -o indexed && ./indexed /tmp */
#include <stdio.h>
#include <string.h>

#include <velk.h>

int main(int argc, char **argv) {
  char path[1024];
  snprintf(path, sizeof path, "%s/readings.vk", argc > 1 ? argv[1] : ".");
  int service = 0, file = 0, failures = 0;
  if (VelkLibInit(0) != 1 || VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL) != 1) return 1;
  VelkErase(service, path);

  /* 16-byte records, no record limit; indexed files have no keys. */
  if (VelkFileCreate(service, path, VELK_KIND_INDEXED, 16, 0, 0, NULL, 0, 0, 0x8a) != 1) return 1;
  if (VelkOpen(service, &file, path, 0, NULL, NULL, VELK_OPEN_SHARED) != 16) return 1;

  for (int i = 0; i < 10; ++i) {
    char data[17];
    snprintf(data, sizeof data, "reading %08d", i * i);
    DataRef record = {16, data};
    failures += VelkIndexWrite(file, &record, (uint64_t)i, 1) != 1;
  }
  DataRef last = {4, "last"}; /* shorter than 16 bytes: padded with zeros */
  failures += VelkIndexWrite(file, &last, 20, 1) != 1;

  DataRef record = {0, NULL};
  if (VelkIndexRead(file, &record, 7, VELK_READ_PLAIN) == 1) printf("record 7: %.16s\n", (char *)record.data);
  /* Record 15 was never written: it reads as 16 zero bytes. */
  failures += VelkIndexRead(file, &record, 15, VELK_READ_PLAIN) != 1 || ((char *)record.data)[0] != 0;

  /* Sequential reads go on from the current index; the end is -3. */
  VelkPositionSeek(file, 0);
  int count = 0, code;
  while ((code = VelkRead(file, &record, VELK_READ_PLAIN)) == 1) ++count;
  printf("%d records, then %d\n", count, code);
  failures += count != 21 || code != VELK_CODE(VELK_E_END_OF_FILE);

  /* Keys mean nothing to an indexed file. */
  DataRef key = {4, "last"};
  failures += VelkKeyRead(file, &record, &key, 0, VELK_READ_PLAIN) != VELK_CODE(VELK_E_ACCESS_MODE);

  VelkClose(file);
  VelkErase(service, path);
  VelkDestroyService(service);
  VelkLibShutDown();
  return failures == 0 ? 0 : 1;
}
