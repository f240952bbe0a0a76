/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Process-level signal functions: a caller adds or removes its own handlers
 * in the library's process signal-handler environment (the one the device
 * worlds register their handlers in, made by the first environment started
 * with devices on), and switches the library's handling of a signal on or
 * off.
 *
 * Each function takes the environment mutex around one call into that
 * environment; the first argument (an environment or a link) is not used.
 * Without one (no live environment, or devices off) the calls fail as the
 * signal-handler environment's functions do for NULL: 19 for the handler
 * functions, nothing done for the handling switches.
 *
 * The QX functions are declared in link/velotrix.h (section "Signal
 * handlers and device information"). */
#ifndef VELOTRIX_LINK_ENV_PROCESS_SIGNALS_H
#define VELOTRIX_LINK_ENV_PROCESS_SIGNALS_H

#include "link/velotrix.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qxsighandlerenv;

/* Lets every signal go that the library's dispatcher holds, putting back
 * each action it displaced, whether a handler table or a handling switch put
 * it there. The end of the last environment calls it, holding the
 * environment mutex, before it destroys the environment. */
void qxps__release_signals(struct qxsighandlerenv *env);

#ifdef __cplusplus
}
#endif

#endif
