/* The signal-handler environment.
 *
 * A process has one action per signal, but several parts of the library (the
 * device worlds, the caller through the process-level signal functions, and
 * whatever handler the program had installed before) want to react to the
 * same signals. The library therefore installs one dispatcher,
 * qxsignal_handler, and keeps per signal a table of handler records that the
 * dispatcher calls in turn. A qxsighandlerenv holds such tables (one per
 * signal 1..60); every live environment is registered in a process-wide
 * table that the dispatcher walks.
 *
 * Signal numbers outside 1..60 are refused by every function here.
 *
 * The dispatcher runs in signal context: it allocates nothing, frees nothing
 * and takes no lock. It never reads the tables themselves but a flat copy of
 * what they say (handler address, form, mark), made again after every change
 * under the registry mutex and published by an atomic pointer swap; an old
 * copy is freed once no dispatcher can still be reading it. The other
 * functions take mutexes and allocate: they are not for signal handlers.
 *
 * When the library puts its dispatcher in place of another action, that
 * action is saved whole (handler or SIG_IGN, mask and flags) and is put back
 * whole when the library lets the signal go. Actions found installed that are
 * not the default or ignore action are also chained, so that the dispatcher
 * calls them; a saved SIG_IGN or SIG_DFL is never called. */
#ifndef VELOTRIX_BASE_SIGNALS_H
#define VELOTRIX_BASE_SIGNALS_H

#include <signal.h>
#include <stdint.h>

#include "base/alloc.h"
#include "base/hashtable.h"
#include "base/linklist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXSIGNAL_COUNT 60

/* Byte n - 1 for signal n: 1 the library handles the signal, 0 it leaves it
 * alone. Lies inside other records (the parameters record, environments). */
typedef struct signal_dispositions {
    unsigned char handled[QXSIGNAL_COUNT];
} signal_dispositions;

typedef struct qxsighandlerenv qxsighandlerenv;

/* One chained handler. Made by qxsighandler_new (allocated with its
 * environment's allocate, freed by qxsighandler_destroy) or filled into the
 * caller's storage by qxsighandler_initialize (caller-owned: the library
 * never frees it). The tables of an environment hold allocated copies that
 * the environment owns. */
typedef struct qxsighandler {
    qxsighandlerenv *environment;
    int32_t signal;
    struct sigaction action; /* handler or three-argument handler, mask, flags */
    int32_t caller_owned;    /* 1: lives in caller memory */
    int32_t previous_mark;   /* 1: an action that was installed before the library */
    int32_t chain_mark;      /* 1: previous actions and handlers the caller registers */
    int32_t active;          /* 1: the dispatcher may call it */
} qxsighandler;

/* Made by qxsighandlerenv_new with the caller's allocator pair and freed,
 * with its tables and records, by qxsighandlerenv_destroy. */
struct qxsighandlerenv {
    qxallocate_fn allocate;
    qxrelease_fn release;
    /* Per signal NULL or a table from handler address (code 18, pointer hash)
     * to the environment's own qxsighandler copy (code 18). */
    qxhashtable *tables[QXSIGNAL_COUNT];
    uint64_t number;     /* key of this environment in the process-wide registry */
    int32_t initialized; /* 1 once qxsighandlerenv_initialize has run */
    signal_dispositions dispositions; /* all 1 at creation */
};

/* Dispositions. */
/* All 60 bytes 1; NULL is ignored. */
void qxsignaldisposition_initialize(signal_dispositions *dispositions);
/* Byte n - 1; -1 for NULL or n outside 1..60. */
int qxsignaldisposition_get(const signal_dispositions *dispositions, int n);
/* Byte n - 1 = value; NULL and n outside 1..60 are ignored. */
void qxsignaldisposition_set(signal_dispositions *dispositions, int n, int value);
/* The environment's disposition of n; 0 for NULL or n outside 1..60. */
int qxsighandlerenv_get_disposition(qxsighandlerenv *env, int n);
/* 1, or 0 for NULL or n outside 1..60. */
int qxsighandlerenv_set_disposition(qxsighandlerenv *env, int n, int value);

/* Environments. */
/* NULL when a function is missing, memory runs out or a process-wide object
 * (thread environment, registry mutex, install mutex, registry) cannot be
 * made. The process-wide objects are made by the first call; the two
 * mutexes and their thread environment then live as long as the process. */
qxsighandlerenv *qxsighandlerenv_new(qxallocate_fn allocate, qxrelease_fn release);
/* Unregisters the environment and frees it with every record. Restores no
 * signal action (that is qxsighandlerenv_deinitialize). NULL is ignored. */
void qxsighandlerenv_destroy(qxsighandlerenv *env);
/* The array of 60 table pointers; NULL for NULL. */
qxhashtable **qxsighandlerenv_get_sighandler_table(qxsighandlerenv *env);
/* Deletes and frees every record of every table. */
void qxsighandlerenv_clearhandlers(qxsighandlerenv *env);

/* Handler records. chain_mark and previous_mark are stored as given. */
/* An allocated, active copy; NULL for a NULL environment or action, a signal
 * outside 1..60 or no memory. */
qxsighandler *qxsighandler_new(qxsighandlerenv *env, int signal, const struct sigaction *action, int chain_mark,
                               int previous_mark);
/* Fills a caller-owned, active record; NULL when an argument is NULL or the
 * signal lies outside 1..60. */
qxsighandler *qxsighandler_initialize(qxsighandlerenv *env, qxsighandler *record, int signal,
                                      const struct sigaction *action, int chain_mark, int previous_mark);
/* The same with no environment. */
qxsighandler *qxsighandler_initialize_without_senv(qxsighandler *record, int signal, const struct sigaction *action,
                                                   int chain_mark, int previous_mark);
/* Frees an allocated record; caller-owned records and NULL are ignored. */
void qxsighandler_destroy(qxsighandler *record);
/* The handler address of the record's action (either form); NULL for NULL. */
void *qxsighandler_get_handler(const qxsighandler *record);
/* NULL for NULL. */
qxsighandlerenv *qxsighandler_get_senv(const qxsighandler *record);
/* Stores the record's address into *slot: 0, or 1 when either is NULL. */
int qxsighandler_set_senv(qxsighandler *record, qxsighandler **slot);

/* qxwatchsignal's answer when the action cannot be installed. */
#define QXWATCHSIGNAL_FAILED ((qxsighandler *)(intptr_t)-10)
/* Installs the record's action for its signal with sigaction and answers the
 * action that was in place, as a record with both marks 1: written into out
 * (environment, signal, action and marks; its other fields left) and out
 * returned, or, without out, a new record from qxsighandler_new (NULL when
 * memory runs out or the record has no environment). QXWATCHSIGNAL_FAILED
 * for a NULL record, a signal outside 1..60 or a failed sigaction. */
qxsighandler *qxwatchsignal(const qxsighandler *record, qxsighandler *out);

/* Registration. */
/* Stores an allocated copy of the record in the table of its signal, under
 * its handler address (a record stored before under that address is freed);
 * when the environment is initialized also installs the dispatcher for the
 * signal and chains the action found in place. 0, or -1 for a NULL argument,
 * a signal outside 1..60, a NULL handler, no memory or a failed
 * installation (the copy then stays in the table, inactive). */
int qxsighandlerenv_sethandler(qxsighandlerenv *env, const qxsighandler *record);
/* qxsighandlerenv_sethandler for each record (code-18 element) of the list,
 * in list order, whose signal the environment handles; the list and its
 * records stay the caller's. 0, or -1 for a NULL argument or at the first
 * failure. */
int qxsighandlerenv_sethandlers(qxsighandlerenv *env, qxlinklist *list);
/* Marks inactive the record registered for the same handler address and
 * signal; it stays in the table until the next registration purges it. */
void qxsighandlerenv_clearhandler(qxsighandlerenv *env, const qxsighandler *record);
/* Registers a copy of the action with chain mark 1: QXERR_OK (also, doing
 * nothing, when the environment leaves the signal alone), QXERR_NOT_SET (19)
 * for a NULL environment or action, a signal outside 1..60 or a failed
 * registration. */
int qxsetsignalhandler(qxsighandlerenv *env, int signal, const struct sigaction *action);
/* The same for a one-argument handler with an empty mask and no flags;
 * QXERR_NOT_SET also for a NULL function. */
int qxsetsignalhandler_from_function(qxsighandlerenv *env, int signal, void (*function)(int));
/* qxsighandlerenv_clearhandler for that function: QXERR_OK, or
 * QXERR_NOT_SET (19) for a NULL environment or function or a signal outside
 * 1..60. */
int qxunsetsignalhandler(qxsighandlerenv *env, int signal, void (*function)(int));
/* Nothing. */
void qxaddsignal_toset(qxsighandlerenv *env, int signal);
void qxremovesignal_fromset(qxsighandlerenv *env, int signal);

/* Installation. */
/* For each signal whose table holds records and for which the library's
 * dispatcher is not yet in place: installs it and chains the action found.
 * Then marks the environment initialized. 0, or -1 for NULL or a failed
 * installation. */
int qxsighandlerenv_initialize(qxsighandlerenv *env);
/* For each signal whose table holds records and for which the library's
 * dispatcher is in place: puts back the action it displaced (saved whole),
 * or, when none was saved, the first previous-action record of the table or
 * the default action. */
void qxsighandlerenv_deinitialize(qxsighandlerenv *env);
/* Disposition 1; installs the dispatcher for n and chains the action found
 * in place. */
void qxsighandlerenv_start_handling_signal(qxsighandlerenv *env, int n);
/* Disposition 0; when the library's dispatcher is in place for n, puts back
 * what it displaced, as qxsighandlerenv_deinitialize does. */
void qxsighandlerenv_stop_handling_signal(qxsighandlerenv *env, int n);
/* For each n: disposition 1 starts, 0 stops handling n. */
void qxsighandlerenv_set_handling_dispositions(qxsighandlerenv *env, const signal_dispositions *dispositions);
/* For each n whose disposition is 0: stops handling n; the others are left
 * as they are. */
void qxsighandlerenv_set_handling_dispositions_or_leave_default(qxsighandlerenv *env,
                                                                const signal_dispositions *dispositions);

/* The dispatcher (three-argument form). SIGHUP, SIGBUS and SIGSEGV: the
 * first active record with a mark set, in registry and table order, is
 * called alone; when there is none every record is called and then SIGHUP
 * ends the process with status 0, while SIGBUS and SIGSEGV restore the
 * default action and raise the signal again, so that a crash stays a crash.
 * Other signals: every active record, in order. Records with SA_SIGINFO get
 * (signal, information, context), others (signal). Afterwards the
 * dispatcher is put in place again while the library handles the signal,
 * except after a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE): an action
 * that a handler put in place, or the default action that its SA_RESETHAND
 * asks for, stays; and when the fault came from an instruction, which would
 * fault again, the process ends by the signal's default action. */
void qxsignal_handler(int signal, siginfo_t *information, void *context);

/* Signal context: hands signal n, which a library handler has no use for,
 * to the disposition the program had for it. Handlers of the program's own
 * (in place before the library, or registered with it) are called by the
 * dispatcher anyway, and an ignored signal stays ignored; when the program
 * left n at its default action, that action is put back and n raised again
 * at once, so that the process ends by it. For signals whose default action
 * ends the process. */
void qxsignal_pass_to_program(int n);

/* Process-wide state, for tests and diagnostics. */
/* 1 while the library's dispatcher is in place for n, else 0 (also for n
 * outside 1..60). */
int64_t qxsighandlerenv_install_count(int n);
/* The number of registered environments. */
uint64_t qxsighandlerenv_registered_count(void);

#ifdef __cplusplus
}
#endif

#endif
