/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Opening links: from a caller's link options (an argument vector or one
 * string) to a made link. The options are parsed; when none are given the
 * user may be asked; the default-mode rules apply; a device_request goes to
 * the device worlds, and the link is made on the device that answered, or on
 * no device for the loopback cases. A link returned here is made but not
 * yet connected (error word 10), except from QXLoopbackOpen, which is
 * activated at once with the environment's own features.
 *
 * The exported QX functions are declared in link/velotrix.h (section
 * "Opening and closing"); the internal ones here.
 *
 * Every error argument may be NULL; it receives 0 on success, else a link
 * error code: 32 no environment, 33 nothing given and the user gives no
 * options, 34 no world knows the protocol, 35 the protocol is known but not
 * the mode, 8 no memory, -1 no memory for the device's name, or the device
 * world's, the device's or QXMake's own code. A device made for a link that
 * then fails is always destroyed before the call returns.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_SESSION_OPENING_H
#define VELOTRIX_LINK_SESSION_OPENING_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero: QXLoopbackOpen makes its link through the device worlds. */
extern int newloopback;

/* A request this long or shorter is built on the stack. */
#define QXOPEN_REQUEST_BUFFER 256
/* QXOpenString's split: a word buffer of this size at least, 32 words. */
#define QXOPEN_STRING_WORDS 32
#define QXOPEN_STRING_BUFFER 512
/* What the user is asked for when nothing was given. */
#define QXOPEN_PROMPT_WORDS 19
#define QXOPEN_PROMPT_BUFFER 256
#define QXOPEN_CREATED_ALERT "Link created on: "

/* Writes the six NUL-terminated fields (protocol, mode in decimal, name,
 * host, authentication, options in decimal) into buffer when size holds
 * them; answers the length they need (the six lengths plus 6) either way.
 * NULL texts count as empty. */
int64_t build_device_request(char *buffer, int64_t size, const char *protocol, int64_t mode, const char *name,
                             const char *host, const char *authentication, int64_t options);

/* 1 when text begins and ends with a single quote (two at least), with the
 * text between them written NUL-terminated into out (strlen(text) - 1 bytes
 * suffice); else 0. */
int check_for_single_quotes(const char *text, char *out);

/* Asks the device worlds for a device and makes the link on it, or on no
 * device when a Loopback mode allows. */
link_record *open_link_on_device(environment_record *env, const char *protocol, int64_t mode, const char *name,
                                 const char *host, const char *authentication, const char *device,
                                 int64_t options, int64_t *error);

/* The body of the opening calls: options, interaction, default modes, the
 * device or a loopback link. */
link_record *open_link_from_arguments(environment_record *env, int64_t argc, char **argv, int64_t *error);

#ifdef __cplusplus
}
#endif

#endif
