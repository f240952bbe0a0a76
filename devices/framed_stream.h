/* The framed stream of the pipe and socket devices.
 *
 * One byte-stream protocol over a transport that supplies make, connect,
 * read, write, has-data and the message operations: a greeting that
 * exchanges role words, payload sent in frames that each end with an
 * acknowledgement request, backslash escapes carrying control pairs inside
 * the byte stream, a ring of three write buffers of which at most two wait
 * for their acknowledgement, and an end-of-stream pair sent when a connected
 * device is destroyed.
 *
 * A device kind instantiates it by filling a framed_transport table and
 * answering its device_main with framed_stream_main over that table. The
 * stream exports no names from the library (hidden visibility). */
#ifndef VELOTRIX_DEVICES_FRAMED_STREAM_H
#define VELOTRIX_DEVICES_FRAMED_STREAM_H

#include "devices/device.h"

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FRAMED_STREAM_INTERNAL __attribute__((visibility("hidden")))
#else
#define FRAMED_STREAM_INTERNAL
#endif

/* Transport operations a kind supplies, with the results the stream relies
 * on. "kind world" and "transport device" are the kind's own records. */
typedef struct framed_transport {
    /* (allocate, release) -> kind world, or null */
    void *(*world_init)(qxallocate_fn allocate, qxrelease_fn release);
    /* frees the kind world */
    void (*world_release)(void *kind_world);
    /* information selectors from 0xC0000001: 1 answered, 0 not */
    int (*world_info)(void *kind_world, device_info_selector selector, void *buffer, int64_t *size);
    /* -> transport device, or null with *error set (never 0 then) */
    void *(*make)(void *kind_world, const char *protocol, int64_t mode, const char *name,
                  const char *host, int64_t options, int64_t *error);
    void (*destroy)(void *device);
    /* 1 or -1 connected; 0 failed; -2 stopped by the yield function; -3 no
     * listener yet; -4 location unreachable; -5 connection refused */
    int (*connect)(void *device);
    /* bytes read (1 or more); 0 stopped by the yield function; -1 error; -2 end of stream */
    int64_t (*read)(void *device, void *buffer, int64_t size);
    /* count, or 0 stopped, -1 error, -2 closed */
    int64_t (*write)(void *device, const void *bytes, int64_t count);
    /* 1 ready, 0 not, negative error */
    int (*has_data)(void *device);
    /* other information selectors: 1 answered, 0 not */
    int (*device_info)(void *device, device_info_selector selector, void *buffer, int64_t *size);
    /* 1 success. The getters store a cookie only through a non-null pointer. */
    int (*set_yield_function)(void *device, yield_function function, void *cookie);
    int (*get_yield_function)(void *device, yield_function *function, void **cookie);
    int (*set_message_handler)(void *device, message_handler handler, void *cookie);
    int (*get_message_handler)(void *device, message_handler *handler, void **cookie);
    /* 1 sent, 0 failed, other failure */
    int (*write_message)(void *device, int64_t code, int64_t argument);
    /* 1 waiting, 0 not, other failure */
    int (*has_message)(void *device);
    /* 1 read, 0 none, other failure */
    int (*read_message)(void *device, int64_t *code, int64_t *argument);
    /* selectors 29 and 30 with the world's allocator pair: a and b as the
     * selector gives them; 0, or QXERR_NOT_SET (19) */
    int64_t (*get_signal_handlers)(qxallocate_fn allocate, qxrelease_fn release, void *a, void *b);
    int64_t (*release_signal_handlers)(qxallocate_fn allocate, qxrelease_fn release, void *a, void *b);
    /* Optional (NULL: frames go out through write, one write per run between
     * backslashes). Writes the pieces in order, as write would write their
     * concatenation: the total count, 0 stopped, or -1. At most FRAMED_GATHER_PIECES
     * pieces per call. */
    int64_t (*write_gathered)(void *device, const struct iovec *pieces, int count);
    /* Nonzero for a kind that cannot check an authentication: make refuses
     * a request whose authentication field is not empty with
     * QXERR_MODE_UNAVAILABLE (35), after the kind's make took the protocol
     * and mode as its own. Zero: the field is ignored. */
    int refuse_authentication;
    /* The most bytes one transport read may bring (at most 65535); 0 means
     * 1024. More than one frame, and the acknowledgements around them, then
     * come in one read. */
    int64_t read_capacity;
    /* Nonzero: the acknowledgements asked for within one parse of the read
     * buffer leave together, in one write at the parse's end (before the read
     * selector answers), rather than one write each as their requests are
     * parsed. */
    int gather_acknowledgements;
} framed_transport;

/* The most pieces the stream hands write_gathered at once: a whole frame
 * (at most 1022 payload bytes, so at most 1023 pieces), so that the peer
 * wakes once per frame. */
#define FRAMED_GATHER_PIECES 1024

/* The device_main body over one transport table. */
FRAMED_STREAM_INTERNAL int64_t framed_stream_main(const framed_transport *transport, void *object,
                                                  device_selector selector, void *a, void *b);

#ifdef __cplusplus
}
#endif

#endif
