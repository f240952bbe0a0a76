/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * The environment: the root record of the library, started by QXBegin (or
 * QXInitialize) from a parameters record and ended by QXEnd (or
 * QXDeinitialize), and the few things the environments of one process share.
 *
 * Start-up, in order: parameters, the environment record, its link layer,
 * its thread environment, the shared directory, the environment mutex; with
 * devices on the process signal-handler environment, the device worlds and
 * signal installation; this machine's numeric environment, the coder, the
 * error and packet dictionaries, the option tables, the dialog functions,
 * the ready-parallel and link-select records, the sync-object watch thread,
 * the table of numeric environments with this machine's row, the live count
 * and the network module. A failing step undoes every earlier one; the
 * shared directory alone may fail without failing start-up.
 *
 * Process-wide: the environment mutex (static, it lives as long as the
 * process), the count of live environments, the process signal-handler
 * environment and the sync-object watch thread. */
#ifndef VELOTRIX_LINK_ENV_ENVIRONMENT_H
#define VELOTRIX_LINK_ENV_ENVIRONMENT_H

#include "base/alloc.h"
#include "base/thread_env.h"
#include "devices/device.h"
#include "link/session/error_dictionary.h"
#include "link/session/features.h"
#include "link/values/numeric_env.h"
#include "link/env/option_tables.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mark_pool;
struct qxsighandlerenv;
struct link_select_env;
struct qxipinterfacecontainer;

#define QXENV_LIBRARY_REVISION 21
#define QXENV_INTERFACE_NUMBER 3
#define QXENV_HIGHEST_INTERFACE_REVISION 16
#define QXENV_BUILD_NUMBER 2063586
#define QXENV_ID_SIZE 256
#define QXENV_LOCAL_ID_SIZE 64

/* Made by QXBegin with the parameters' allocate and freed by QXEnd (or a
 * failing QXBegin) with the release function stored in it. Owns its link
 * layer and links, its worlds, dictionaries, thread environment, numeric
 * table and (when it started it) the watch thread. */
struct environment_record {
    world_node *worlds;                      /* NULL with devices off */
    struct core_link_env *core;              /* NULL once ended */
    yield_function default_yield;            /* installed on links a world makes */
    qxallocate_fn allocate;
    qxrelease_fn release;
    alert_function alert;                    /* the current dialog functions */
    request_function request;
    confirm_function confirm;
    request_argv_function request_argv;
    request_to_interact_function request_to_interact;
    dictionary_record *error_dictionary;
    dictionary_record *packet_dictionary;
    char error_text[32];                     /* "Error " and a number, for QXErrorString */
    option_tables options;                   /* link option, mode, option-word and feature tables */
    features_record features;                /* the local template of every greeting */
    char local_numerics_id[QXENV_LOCAL_ID_SIZE + 1];
    char text_id[QXENV_LOCAL_ID_SIZE + 1];   /* the coder's identification */
    char environment_id[QXENV_ID_SIZE];      /* sent in the version-4 greeting */
    alert_function default_alert;            /* the built-in dialog functions */
    request_function default_request;
    confirm_function default_confirm;
    request_argv_function default_request_argv;
    request_to_interact_function default_request_to_interact;
    int64_t interface_revision;
    int64_t library_revision;                /* 21 */
    int64_t interface_number;                /* 3 */
    thread_env *threads;
    struct mark_pool *mark_pool;             /* made on first use; NULL at start */
    qxhashtable *numeric_table;              /* name -> numeric_env_row */
    const numeric_env_row *local_row;
    void *user_data;
    struct link_select_env *ready_parallel;  /* QXReadyParallel's record */
    struct link_select_env *link_select;     /* QXLinkSelect's record */
    struct sync_object_watch_record *watch;  /* the watch thread when this environment started it */
    int32_t started_watch_thread;
    struct qxipinterfacecontainer *interface_container; /* made on demand by the network layer */
};

/* The environment mutex guards the live count and the process
 * signal-handler environment (its creation, its installation, its use by the
 * process-level signal functions). 1 when locked or unlocked. */
int qxenv_lock(void);
int qxenv_unlock(void);
/* The process signal-handler environment, or NULL; read it holding the
 * environment mutex. */
struct qxsighandlerenv *qxenv_process_sighandlerenv(void);
/* The number of environments fully started and not ended. */
int64_t qxenv_live_count(void);

/* What the network layer's address-list functions use of an environment,
 * and all they use: its allocator pair, written to `allocator`, and the
 * address of its interface-container slot (the answer), which they fill
 * and replace and QXEnd frees. */
struct qxipinterfacecontainer **qxenv_interface_container(environment_record *env, allocator_pair *allocator);

/* malloc and free. */
void *internal_velotrix_allocator(uint64_t size);
void internal_velotrix_deallocator(void *memory);

/* Resource hooks of platforms with resource chains: nothing here. */
int64_t make_my_resources_visible(environment_record *env, int64_t *cookie);
void restore_resource_chain(environment_record *env, int64_t value, int64_t cookie);

#ifdef __cplusplus
}
#endif

#endif
