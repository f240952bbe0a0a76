/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Dialogs: the five replaceable functions through which the library talks to
 * the user (alert, request a line, confirm, request a set of link options,
 * may-I-interact), the calls that go through an environment's current ones,
 * and the built-in terminal versions. The function types and the QX calls
 * are declared in link/velotrix.h (section "Dialogs"). */
#ifndef VELOTRIX_LINK_ENV_DIALOGS_H
#define VELOTRIX_LINK_ENV_DIALOGS_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffers of the built-in confirm function. */
#define QXDIALOG_CONFIRM_BUFFER 8192
/* The confirm prompt's suffix, the texts of the link prompts. */
#define QXDIALOG_CONFIRM_SUFFIX " < yes | no > "
#define QXDIALOG_CREATE_PROMPT "Create link: "
#define QXDIALOG_CONNECT_PROMPT "Connect to link: "

/* Asks for a link: "Create link: " (answered: "-velotrix -linkname <answer>
 * -linkmode listen", an answer beginning with a blank or 0 counting as no
 * name), else "Connect to link: " preset to "name@host" (answered: the same
 * with "connect"). argv needs 6 entries and buffer 10 bytes; with less, or
 * when neither prompt is answered, argv[0] becomes NULL (when there is
 * room) and the result is 0; otherwise 5. */
int default_request_argv(environment_record *env, char **argv, int64_t capacity, char *buffer, int64_t size);

/* Points an environment's current and built-in dialog functions at the
 * terminal versions (start-up). */
void qxdialogs_install_defaults(environment_record *env);

#ifdef __cplusplus
}
#endif

#endif
