/* The shared-memory segment of a link, as both processes see it, and the
 * machine-wide record of which processes use which segment.
 *
 * Segment (200112 bytes, made zero-filled by the side that creates it; all
 * integers 32-bit in this machine's byte order, offsets from the start):
 *
 *   offset  size    part
 *        0      28  shm_segment_header      written once by the creator
 *       28      28  shm_control_block       flags and marks of both sides
 *       56      28  shm_direction_record A  creator to connector
 *       84  100000  ring A
 *   100084      28  shm_direction_record B  connector to creator
 *   100112  100000  ring B
 *
 * A side that opens a segment finds the parts through the header, never
 * through these constants: control block at header.control_offset,
 * direction A at control + control_size, ring A at direction A +
 * direction_size, direction B at ring A + ring_size, ring B at direction B +
 * direction_size. The segment was written by another process, so a header is
 * taken only when every part it places lies inside the mapping, word
 * aligned, and its segment size is the size mapped (shm_segment_map_read).
 *
 * Who writes what:
 * - header: the creator (or a connector that arrives first), once;
 * - control flags and marks: each side its own (table below); both
 *   processes and several threads read them without a lock, so each is
 *   loaded and stored whole and atomically (shm_flag_*, shm_word_*) and a
 *   flag only changes between 0 and 1;
 * - direction record: its writer owns the write offset and subtracts from
 *   the free count, its reader owns the read offset and adds to it, both
 *   under the direction's ring lock; the message code and argument are
 *   written by the writer and read and cleared by the reader under the
 *   direction's message lock.
 *
 * Wake-ups are one byte "1" written into the other side's FIFO, and only on
 * a ring's transitions from empty to not empty (data) and from full to not
 * full (free space): the ring rules below say when one is due.
 *
 * Record file "/tmp/VeloTrix/.shmsrec" (mode 0666, shared by every process
 * that uses shared-memory links): one line per segment,
 * "name:first pid:second pid\n", a pid of 0 written as an empty field.
 * Lines of up to 254 characters; a line without two colons is skipped. The
 * file only serves the clean-up after a crash: any local user can write it,
 * so the purge takes a line as a hint and removes only a segment of the
 * effective user whose own direction records name no live process.
 *
 * Lock order: shm_segment_table_mutex (this process's threads) first, then
 * global_shm_segment_operations_mutex (the lock file ".gshmm", shared by
 * every process, which excludes processes but not the threads of one).
 * Whoever updates the records or creates or removes a segment holds both
 * (shm_segments_lock). */
#ifndef VELOTRIX_DEVICES_SHM_SHM_SEGMENT_H
#define VELOTRIX_DEVICES_SHM_SHM_SEGMENT_H

#include "base/alloc.h"
#include "base/hashtable.h"
#include "link/velotrix.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header values a creator writes. */
#define SHM_LAYOUT_VERSION 3
#define SHM_SEGMENT_SIZE 200112
#define SHM_RING_SIZE 100000
#define SHM_HEADER_SIZE 28
#define SHM_CONTROL_SIZE 28
#define SHM_DIRECTION_SIZE 28
/* The marks in the control block. */
#define SHM_CREATOR_MARK 39875
#define SHM_CONNECTOR_MARK 39876
/* Segment names: 1 to 15 characters; made-up ones are 3 random characters
 * and this suffix. */
#define SHM_SEGMENT_NAME_MAX 15
#define SHM_MADE_UP_SUFFIX "_shm"

/* Written once by the side that creates the segment. */
typedef struct shm_segment_header {
    uint32_t version;        /* SHM_LAYOUT_VERSION */
    uint32_t control_offset; /* 28 */
    uint32_t control_size;   /* 28 */
    uint32_t segment_size;   /* 200112: what a side that opens the segment maps */
    uint32_t ring_size;      /* 100000 */
    uint32_t direction_size; /* 28 */
    uint32_t reserved;       /* 0 */
} shm_segment_header;

/* Flags are 1 or 0; each side writes only its own. */
typedef struct shm_control_block {
    uint16_t creator_waiting;     /* creator set up, no connector yet; cleared at the end of each connect and by the creator's close */
    uint16_t creator_attached;    /* creator: from the end of its make to its close */
    uint16_t connector_attached;  /* connector: from the end of its make to its close */
    uint16_t creator_connected;   /* set by the creator's connect */
    uint16_t connector_connected; /* set by the connector's connect */
    uint16_t reserved0;
    uint32_t creator_mark;        /* SHM_CREATOR_MARK once a creator owns the segment */
    uint32_t connector_mark;      /* SHM_CONNECTOR_MARK once a connector has taken it */
    uint32_t liveness_port;       /* the creator's liveness TCP port, host order (read as 16 bits) */
    uint32_t reserved1;
} shm_control_block;

/* One direction: its ring's offsets and free count, its message slot and
 * the process that writes it. */
typedef struct shm_direction_record {
    int32_t message_code;     /* 0: no message */
    int32_t message_argument;
    uint32_t read_offset;     /* 0 to ring size - 1; the reader's */
    uint32_t write_offset;    /* 0 to ring size - 1; the writer's */
    uint32_t free_bytes;      /* ring size when empty, 0 when full */
    int32_t pid;              /* the process that writes this direction */
    uint32_t reserved;
} shm_direction_record;

/* The parts of one mapped segment, found through its header. Filled by
 * shm_segment_map_read; points into the mapping, owns nothing. */
typedef struct shm_segment_map {
    shm_segment_header *header;
    shm_control_block *control;
    shm_direction_record *direction_a; /* creator to connector */
    unsigned char *ring_a;
    shm_direction_record *direction_b; /* connector to creator */
    unsigned char *ring_b;
    uint32_t ring_size;
    uint32_t segment_size;
} shm_segment_map;

/* One direction as its writer or its reader works on it. */
typedef struct shm_ring {
    shm_direction_record *record;
    unsigned char *bytes;
    uint32_t size;
} shm_ring;

/* Control flags and words: loaded and stored whole and atomically. */
static inline int shm_flag_get(const uint16_t *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0; }
static inline void shm_flag_set(uint16_t *flag, int on)
{
    __atomic_store_n(flag, (uint16_t)(on ? 1 : 0), __ATOMIC_SEQ_CST);
}
static inline uint32_t shm_word_get(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
static inline void shm_word_set(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

/* Writes the header of a new segment of SHM_SEGMENT_SIZE bytes at base. */
void shm_segment_header_write(void *base);
/* Fills map from the header at base of a mapping of mapped bytes: 1, or 0
 * (map cleared) when the header places a part outside the mapping or off a
 * 4-byte boundary, has a zero ring, or its segment size is not mapped. The
 * header is read once, so a peer changing it meanwhile cannot move a part
 * after it was checked. */
int shm_segment_map_read(void *base, uint64_t mapped, shm_segment_map *map);
/* The creator's set-up of a new or taken-over segment: creator mark, pid in
 * direction A, both rings empty, creator waiting. */
void shm_segment_set_up_creator(const shm_segment_map *map, int32_t pid);
/* A connector that made the segment: pid in direction B, connector mark. */
void shm_segment_set_up_connector(const shm_segment_map *map, int32_t pid);
/* Direction A or B of a map as a ring. */
shm_ring shm_segment_ring_a(const shm_segment_map *map);
shm_ring shm_segment_ring_b(const shm_segment_map *map);

/* Ring rules. The caller holds the direction's ring lock. Each answers 0,
 * or QXERR_LOST when the direction's offsets or free count are out of range
 * for the ring or disagree with each other (a broken ring, which another
 * process or a stale segment wrote), or a count exceeds the window: nothing
 * is then read or written outside the ring and the record is unchanged. */
/* The writable window: from the write offset to the read offset when that
 * is greater, else to the ring's end; count 0 while the ring is full. */
int shm_ring_write_window(const shm_ring *ring, unsigned char **start, uint32_t *count);
/* After the writer placed n bytes in its window: free -= n, the write
 * offset advances (to 0 at the ring's end). *wake (may be NULL) becomes 1
 * when the ring had been empty and n > 0: the reader's data FIFO is due a
 * wake-up. */
int shm_ring_commit(const shm_ring *ring, uint32_t n, int *wake);
/* The readable window: from the read offset to the write offset when that
 * is greater, else to the ring's end; count 0 while the ring is empty. */
int shm_ring_read_window(const shm_ring *ring, unsigned char **start, uint32_t *count);
/* After the reader took n bytes of its window: free += n, the read offset
 * advances (to 0 at the ring's end). *wake becomes 1 when the ring had been
 * full and n > 0: the writer's free-space FIFO is due a wake-up. */
int shm_ring_consume(const shm_ring *ring, uint32_t n, int *wake);

/* Suffixes of a segment's named objects, appended to the segment name. The
 * lengths are those every process has always used; for entries 4 to 10
 * they are not the suffix's length plus its NUL, so build names from the
 * texts (strlen), never from these lengths. */
typedef struct shm_name_entry {
    const char *suffix;
    int32_t length;
} shm_name_entry;

enum {
    SHM_NAME_RING_LOCK_A = 0,       /* "wrlck": mutex, both sides */
    SHM_NAME_RING_LOCK_B = 1,       /* "rdlck" */
    SHM_NAME_MESSAGE_LOCK_A = 2,    /* "wrmsglck" */
    SHM_NAME_MESSAGE_LOCK_B = 3,    /* "rdmsglck" */
    SHM_NAME_CREATOR_DATA = 4,      /* "ffrdcon": FIFO the creator reads */
    SHM_NAME_CONNECTOR_DATA = 5,    /* "ffwrcon": FIFO the connector reads */
    SHM_NAME_CREATOR_MESSAGE = 6,   /* "ffrmcon" */
    SHM_NAME_CONNECTOR_MESSAGE = 7, /* "ffwmcon" */
    SHM_NAME_CREATOR_SPACE = 8,     /* "fffsrdcon" */
    SHM_NAME_CONNECTOR_SPACE = 9,   /* "fffswrcon" */
    SHM_NAME_EVENT = 10,            /* "qewtch": condition, each process its own */
    SHM_NAME_COUNT = 13             /* with an empty entry and a NULL entry at the end */
};

extern const shm_name_entry qxshmnames[SHM_NAME_COUNT];

/* 1 when name can name a segment: 1 to 15 characters, one path component,
 * no ":" (which would split its record line). */
int shm_segment_name_ok(const char *name);

/* The two pids recorded for a segment: the value of a record table entry
 * (key: the name as QX_TV_CSTRING; value: QX_TV_BYTES of this record). */
typedef struct shm_record_pids {
    int32_t first;
    int32_t second;
} shm_record_pids;

/* The record file, opened for reading and writing with its whole-file lock
 * taken, or NULL: the lock held by a live process (no waiting here; the
 * caller retries), or the file cannot be opened. A lock left by a dead
 * process is released first. With truncate nonzero the file must exist and
 * is emptied after the lock is taken. The file is opened without following
 * a symlink and only when it is a regular file; one this call creates gets
 * mode 0666 exactly. */
FILE *OpenRecordFile(int truncate);
/* Releases the lock and closes the stream; NULL is ignored. */
void CloseRecordFile(FILE *stream);
/* A new table of the file's records (segment name -> shm_record_pids), made
 * with the record allocator pair; NULL when the file is locked or cannot be
 * opened, or memory runs out. The file is made when missing. */
qxhashtable *ReadSharedMemoryRecords(void);
/* Rewrites the file from the table: 1, or 0 for NULL, a file that is locked,
 * missing or cannot be written. */
int WriteSharedMemoryRecords(qxhashtable *table);
/* Puts value into the slot of the segment's record that holds pid, else
 * into a free slot: 1 done, and also when the file stayed busy for 250 ms
 * (the record is then not written); 0 for a NULL name, no clock, a failed
 * store, or both slots held by two other processes. Registering is
 * (name, own pid, own pid), unregistering (name, own pid, 0). */
int UpdateSharedMemoryRecord(const char *name, int pid, int value);
/* 1 when a process recorded for the segment is alive, else 0 (also for
 * NULL arguments and no record). */
int SHMSegmentIsActiveQ(const char *name, qxhashtable *table);
/* One purge pass: each record whose processes are all dead is dropped, and
 * its segment is removed when it is the effective user's and its own
 * direction records name no live process. The caller holds both segment
 * locks. */
void ProcessSegmentRecords(void);
/* Thread body "SharedMemory-SegmentWatch": a purge pass under both segment
 * locks at once and then every 60 s, until shm_segment_watch_done is set
 * (and its condition signalled); a pass whose locks cannot be had is
 * skipped. The argument is not used. */
void *shm_segment_watch(void *unused);

/* Both segment locks, the in-process lock first; 1 held, 0 neither held (a lock
 * missing or refused, or another process kept ".gshmm" past
 * SHM_SEGMENT_LOCK_BOUND: a process that stopped while holding it must not
 * stop every other one). */
#define SHM_SEGMENT_LOCK_BOUND 10000000 /* µs */
int shm_segments_lock(void);
void shm_segments_unlock(void);

/* Process-wide segment objects, made by the first shared-memory world and
 * ended with the last (devices/shm/shm_world.cpp). */
extern sync_mutex *global_shm_segment_operations_mutex; /* lock file ".gshmm", opened, never removed */
extern sync_mutex *shm_segment_table_mutex;             /* in-process, random name */
extern qxthread_id shm_segment_watch_thread;            /* 0 while not running */
extern sync_condition *shm_segment_watch_thread_condition; /* pipe, reset 1: wakes the watcher */
extern int shm_segment_watch_done;                      /* 1 asks the watcher to end (atomic) */

/* The allocator pair of the record functions (the C library's until the
 * world sets it, which it does before it starts the watcher). */
void shm_records_set_allocator(qxallocate_fn allocate, qxrelease_fn release);
/* Test seam: the record functions use the file ".shmsrec" in directory
 * (which must exist) instead of the shared directory; NULL goes back to
 * it. The text is copied. 1, or 0 when it does not fit. */
int shm_records_set_directory(const char *directory);

#ifdef __cplusplus
}
#endif

#endif
