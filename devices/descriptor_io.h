/* Descriptor I/O shared by the pipe, socket and shared-memory devices: a
 * readiness poll, a read that waits in polling intervals and lets the link's
 * yield function stop it, a write that completes or fails, the arrangement
 * for asynchronous descriptor signals and a signal-installation helper.
 * Descriptors are 32-bit, sizes 64-bit; a negative descriptor means "none".
 * Nothing here keeps state. */
#ifndef VELOTRIX_DEVICES_DESCRIPTOR_IO_H
#define VELOTRIX_DEVICES_DESCRIPTOR_IO_H

#include "link/velotrix.h" /* yield_function, yield_data */

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Poll intervals of the waits of unix_read and unix_write, in microseconds.
 * They are the contract with the yield function: with one it is called
 * about every millisecond (every 50 ms with the force-yield option); without
 * one a wait never gives up. */
#define UNIX_READ_FORCE_YIELD_US 50000
#define UNIX_READ_YIELD_US 1
#define UNIX_READ_NO_YIELD_US 200000

/* Results of the transfers besides a byte count. */
#define UNIX_IO_STOPPED 0  /* the yield function stopped the wait */
#define UNIX_IO_ERROR (-1)
#define UNIX_IO_END (-2)   /* end of file */

/* 1 when any entry is ready, 0 on timeout, negative on error; -1 at once
 * when all three descriptors are negative. An interrupted poll is repeated,
 * at most ten polls in all. The timeout rule is qxsock__select's. */
int unix_select(int read_fd, int write_fd, int third_fd, int64_t timeout_us);

/* Reads up to size bytes (at most INT32_MAX in one call): the count read
 * (1 or more), 0 when the yield function stopped the wait, -1 on error (a
 * negative descriptor or size included), -2 at end of file. Size 0 answers 0
 * at once. Bytes already waiting are read at once, without a poll (a read
 * with RWF_NOWAIT, which leaves the descriptor's flags alone). Otherwise it
 * waits in polls of the intervals above, calling the yield function (when
 * given) with the cookie and the caller's yield data after each poll that
 * found nothing. */
int64_t unix_read(int fd, void *buffer, int64_t size, yield_function yielder, void *cookie,
                  int force_yield, yield_data *data);

/* unix_read for a caller that keeps a guess per descriptor in *guess (0 at
 * first), so that a descriptor whose reads keep finding nothing waiting is
 * polled before it is read, saving the attempt that finds nothing, while one
 * that has bytes waiting is read at once. The guess counts the tries in a
 * row that found nothing; from UNIX_READ_GUESS_POLL on the read polls first
 * and counts on, and at UNIX_READ_GUESS_PROBE it tries first once more (back
 * to UNIX_READ_GUESS_POLL when that finds nothing). A try that finds bytes,
 * or a polled read that fills the buffer, makes it 0. Answers as unix_read;
 * the guess is left as it was by any answer but a byte count or the end of
 * file. */
#define UNIX_READ_GUESS_POLL 2
#define UNIX_READ_GUESS_PROBE 10
int64_t unix_read_guessing(int fd, void *buffer, int64_t size, yield_function yielder, void *cookie,
                           int force_yield, yield_data *data, int *guess);

/* unix_read for a caller without a yield function, whose wait would never
 * give up: one blocking read, which takes what is waiting at once or waits
 * for it, in one system call where unix_read polls and reads. An interrupted
 * read is repeated; a descriptor that does not block (O_NONBLOCK) is waited
 * on as unix_read waits. Answers as unix_read without a yield function: the
 * count read, -1 on error, -2 at end of file, 0 only for size 0. */
int64_t unix_read_waiting(int fd, void *buffer, int64_t size);

/* Writes every byte: count, 0 when the yield function stopped the wait
 * before any byte went out, or -1 on failure (also a wait stopped after some
 * bytes went out; a descriptor reporting an error or hang-up fails before
 * any byte is written). Count 0 answers 0. A descriptor, blocking or not,
 * that has no room is waited on as unix_wait_writable waits, and each write
 * is given at most UNIX_WRITE_CHUNK bytes, so that the wait never moves into
 * a write that blocks. */
int64_t unix_write(int fd, const void *bytes, int64_t count, yield_function yielder, void *cookie,
                   int force_yield, yield_data *data);

/* The most bytes one write is given after the descriptor polled writable:
 * a blocking pipe with room (PIPE_BUF) takes that many at once. */
#define UNIX_WRITE_CHUNK 4096

/* Waits until the descriptor takes more bytes: 1 writable, 0 the yield
 * function stopped the wait, -1 the descriptor reports an error or hang-up
 * or the poll fails. A first poll does not wait; then it polls in the
 * intervals above and calls the yield function (when given) with the cookie
 * and the caller's yield data after each poll that found no room. */
int unix_wait_writable(int fd, yield_function yielder, void *cookie, int force_yield, yield_data *data);

/* The most pieces unix_write_gathered takes in one call. */
#define UNIX_GATHER_PIECES 1024

/* Writes the pieces in order, as unix_write would write their concatenation
 * (waiting and yielding as it does), with writev, so that they leave in as
 * few writes as the descriptor takes, each of at most UNIX_WRITE_CHUNK
 * bytes: the total count, 0 when the yield function stopped the wait before
 * any byte went out, or -1 (also for more than UNIX_GATHER_PIECES pieces). */
int64_t unix_write_gathered(int fd, const struct iovec *pieces, int count, yield_function yielder, void *cookie,
                            int force_yield, yield_data *data);

/* As unix_write_gathered, for a writer that ignores SIGPIPE: each write is
 * tried first with RWF_NOWAIT, which never blocks and leaves the
 * descriptor's flags alone, and the descriptor is waited on (as
 * unix_wait_writable waits, yielding) only after a write found no room, so
 * that a write that goes through costs one system call. A reader that is
 * gone makes the write fail with EPIPE: -1, as from the poll. A file that
 * takes no RWF_NOWAIT is written as unix_write_gathered writes it. */
int64_t unix_write_trying_first(int fd, const struct iovec *pieces, int count, yield_function yielder,
                                void *cookie, int force_yield, yield_data *data);

/* Makes this process the owner of the descriptor's signals and adds O_ASYNC
 * to its status flags, so that input raises SIGIO (and urgent socket data
 * SIGURG). Uses fallback_fd when fd is negative. 1 on success, 0 on failure
 * or when both are negative. */
int unix_arrange_to_get_msgs(int fd, int fallback_fd);

/* Clears O_ASYNC from the descriptor's status flags; 1 on success. */
int unix_arrange_to_stop_msgs(int fd);

/* A signal handler as watchsignal installs it. */
typedef void (*unix_signal_function)(int signal);

/* The answer of watchsignal when the action cannot be installed. */
#define WATCHSIGNAL_FAILED ((unix_signal_function)(intptr_t)-10)

/* Installs handler (or SIG_IGN, SIG_DFL) for the signal with an empty mask
 * and no flags; answers the handler installed before, or WATCHSIGNAL_FAILED. */
unix_signal_function watchsignal(int signal, unix_signal_function handler);

#ifdef __cplusplus
}
#endif

#endif
