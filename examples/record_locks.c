/* record_locks: two handles on one keyed file. A read with VELK_READ_LOCK
 * holds the record; the other handle's plain read and write of it get -1
 * ("Record/file busy") at once, a read that does not test locks still reads
 * it, and the lock ends with the holder's VelkRecordUnlock.
 *
 *   cc record_locks.c -lvelk -o record_locks && ./record_locks /tmp */
#include <stdio.h>

#include <velk.h>

int main(int argc, char **argv) {
  char path[1024];
  snprintf(path, sizeof path, "%s/locks.vk", argc > 1 ? argv[1] : ".");
  int service = 0, holder = 0, other = 0, failures = 0;
  if (VelkLibInit(0) != 1 || VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL) != 1) return 1;
  VelkErase(service, path);
  /* Key 0: the first 4 bytes of the record. */
  if (VelkFileCreate(service, path, VELK_KIND_KEYED, 32, 0, 0, "[0:1:4]", 0, 0, 0x8a) != 1) return 1;
  VelkOpen(service, &holder, path, 0, NULL, NULL, VELK_OPEN_SHARED);
  VelkOpen(service, &other, path, 0, NULL, NULL, VELK_OPEN_SHARED);

  DataRef record = {12, "A001 balance"};
  failures += VelkWrite(holder, &record, 0) != 1;

  DataRef key = {4, "A001"}, read = {0, NULL};
  failures += VelkKeyRead(holder, &read, &key, 0, VELK_READ_LOCK) != 1;
  const int busy = VELK_CODE(VELK_E_BUSY);
  int plain = VelkKeyRead(other, &read, &key, 0, VELK_READ_PLAIN);
  int write = VelkWrite(other, &record, 1);
  int untested = VelkKeyRead(other, &read, &key, 0, VELK_READ_NO_LOCK_TEST);
  printf("while locked: plain read %d, write %d, untested read %d\n", plain, write, untested);
  failures += plain != busy || write != busy || untested != 1;

  VelkRecordUnlock(holder);
  plain = VelkKeyRead(other, &read, &key, 0, VELK_READ_PLAIN);
  printf("after the unlock: plain read %d\n", plain);
  failures += plain != 1;

  VelkClose(other);
  VelkClose(holder);
  VelkErase(service, path);
  VelkDestroyService(service);
  VelkLibShutDown();
  return failures == 0 ? 0 : 1;
}
