/* The TCP/IP device's entry function tcpip_main (devices/device.h) hands
 * each selector to one of these handlers, which call the world
 * (tcpip_world.h) or the device (tcpip_device.h) and turn the class
 * library's exceptions into link error codes. Each takes the selector's
 * object and its two arguments as tcpip_main received them, and answers 0,
 * a link error code, or -1 (a null object or a null required argument, and
 * every failure without a code of its own). */
#ifndef VELOTRIX_DEVICES_TCPIP_TCPIP_GLUE_H
#define VELOTRIX_DEVICES_TCPIP_TCPIP_GLUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TCPIP_GLUE_HANDLERS(X)                \
    X(tcpip_world_init)                       \
    X(tcpip_world_destroy)                    \
    X(tcpip_world_make)                       \
    X(tcpip_write_window)                     \
    X(tcpip_write)                            \
    X(tcpip_has_data)                         \
    X(tcpip_read)                             \
    X(tcpip_read_complete)                    \
    X(tcpip_connect_ready)                    \
    X(tcpip_connect)                          \
    X(tcpip_write_message)                    \
    X(tcpip_has_message)                      \
    X(tcpip_read_message)                     \
    X(tcpip_device_destroy)                   \
    X(tcpip_set_yielder)                      \
    X(tcpip_get_yielder)                      \
    X(tcpip_set_handler)                      \
    X(tcpip_get_handler)                      \
    X(tcpip_world_get_signal_handlers)        \
    X(tcpip_world_release_signal_handlers)    \
    X(tcpip_get_type)                         \
    X(tcpip_get_name)                         \
    X(tcpip_get_name_size)                    \
    X(tcpip_get_fd)                           \
    X(tcpip_world_get_modes)                  \
    X(tcpip_world_get_protocol_name)          \
    X(tcpip_world_get_stream_capacity)        \
    X(tcpip_world_get_world_id)

#define TCPIP_GLUE_DECLARE(name) int64_t name(void *object, void *a, void *b);
TCPIP_GLUE_HANDLERS(TCPIP_GLUE_DECLARE)
#undef TCPIP_GLUE_DECLARE

#ifdef __cplusplus
}
#endif

#endif
