/* The device's key-value configuration store, shared by qv_ata and qv_cpe.
 *
 * Keys are texts (mostly decimal numbers). A key written with a leading ':'
 * is a run-time value: kept in memory shared by the running programs, never
 * committed, gone when the simulation restarts. A read of K returns the
 * run-time value ":K" when one exists, else the persistent K.
 *
 * Values are texts of any bytes but NUL (newlines included).
 *
 * Texts returned by nvram_get and nvram_l2get belong to the store and stay
 * valid and unchanged for the life of the process: callers on any thread
 * keep them without locks and never free them.
 *
 * The store lives under the simulation root (see qv_root.h).
 */
#ifndef QV_NVRAM_H
#define QV_NVRAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of key, or NULL when absent. */
char* nvram_get(const char* key);
/* Writes key; a NULL value clears it. 0 on success, -1 on failure. */
int nvram_set(const char* key, const char* value);
/* Removes key. 0 on success (also when it was absent), -1 on failure. */
int nvram_unset(const char* key);
/* Makes every written persistent key permanent, atomically. 0 on success. */
int nvram_commit(void);
/* Removes every key, persistent and run-time. 0 on success. */
int nvram_erase_all(void);
/* Reads the read-only second level: the factory defaults file. */
char* nvram_l2get(const char* key);
/* Fills buf (count bytes usable) with "key=value\0" entries, ended by an
 * empty text; run-time keys keep their ':'. Returns 0, or -1 when the list
 * did not fit (what fitted is there, still ended by an empty text). */
int nvram_getall(char* buf, int count);

/* Change reports: from nvram_set_notification(key) on, every change of key
 * (or of its run-time ":key") is sent as a change report to every queue
 * that registered with the service. */
int nvram_set_notification(const char* key);
int nvram_unset_notification(const char* key);
int nvram_check_notification(const char* key);

/* The message-queue service. NVRAM_SERVICE_QUEUE_KEY opens the service's
 * queue; key 0 creates a new private queue for the caller. */
#define NVRAM_SERVICE_QUEUE_KEY 0x3838A3
#define NVRAM_MSG_SIZE 64
#define NVRAM_MSG_REGISTER 1
int open_queue(int queueKey);
int send_message(int queueId, void* message, int size, int ownQueueId);
int read_message(int queueId, long type, void* buffer, int size);
int peek_message(int queueId, long type);

/* Host simulation extras, for tests and tools. */
/* Number of commits made since the store file was created (kept in the
 * store file itself, so it moves together with the committed keys). */
unsigned long nvram_commit_count(void);
/* Location of the persistent store file under the root:
 * <root>/etc/nvram/nvram.dat. */
const char* nvram_store_file(void);
/* Location of the factory defaults file read by nvram_l2get:
 * <root>/etc/nvram/factory.defaults (same text form as the store file; it
 * is re-read when it changes). */
const char* nvram_factory_file(void);
/* Why the calling thread's last call of the functions above failed, or the
 * damage it met and mended on the way (a damaged store file set aside, an
 * unusable shared store replaced); "" when it met neither. Every call starts
 * it afresh; a read of an absent key is no problem. For tools and tests. */
const char* nvram_last_error(void);

/* Host notes.
 * Files under the root: the store file and the factory defaults above; the
 * shared run-time state <root>/tmp/nvram.shm (run-time keys, change report
 * settings, queues; removed when the simulation restarts, and created from
 * the store file on first use).
 * File text: one "key=value" line per key; in the value '\' is written
 * "\\", a newline "\n", a carriage return "\r". A file written by the store
 * starts with "#qvnvram 1 <commits>" and ends with "#end <entries>"; a
 * hand-written factory file may leave both lines out.
 * Keys: 1 to 255 bytes without '=', newline or carriage return. Values: at
 * most 65536 bytes. About 12000 keys and 8 MiB of keys and values fit; a
 * write that does not fit fails (-1) and changes nothing.
 * A read of ":K" is the same as a read of K (run-time value first).
 * Reads (nvram_get, nvram_getall) never create the simulation root: an
 * absent root reads as an empty store.
 * nvram_unset("K") removes the persistent K only, nvram_unset(":K") the
 * run-time value only.
 * Change reports: a write that leaves the value as it was reports nothing.
 * nvram_erase_all reports each watched key it removed. A report is 64 bytes:
 * type 1 (32 bits) and the changed key without ':' (at most 59 bytes, NUL
 * ended) at offset 4. Keys longer than 59 bytes cannot be watched (-1).
 * Queues: up to 63 private queues; a queue whose owner process has ended is
 * reused. A queue holds 512 messages; when it is full a new message pushes
 * out the oldest one. read_message and peek_message never block:
 * read_message returns the bytes copied, or -1 when no message waits;
 * peek_message returns the number of waiting messages (0 for none or for a
 * bad id). type 0 takes any message, type > 0 that type, type < 0 the lowest
 * type up to -type. Only registrations (type 1) are acted upon on the
 * service queue; other messages to it are accepted and dropped. open_queue
 * knows no queue keys other than 0 and NVRAM_SERVICE_QUEUE_KEY (-1).
 */

#ifdef __cplusplus
}
#endif

#endif
