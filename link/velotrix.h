/* velotrix.h: the public interface of libvelotrix.
 *
 * A program starts an environment, opens links, puts and gets expressions
 * (integers, reals, strings, symbols, function heads, numeric arrays and
 * packets) and ends the environment. Every function here has C linkage and
 * returns nonzero on success and 0 on failure unless its comment says
 * otherwise; the reason for a failure goes into the link's error word.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_H
#define VELOTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque records handed to callers ---------------------------------- */
typedef struct environment_record environment_record;
typedef struct link_record link_record;
typedef struct parameters_record parameters_record;

/* ---- Codes: link errors and packets ------------------------------------- */

/* Every link error code, one row each: the name, the value and the message
 * text QXErrorString gives for it, in the order of the error table (lookups
 * walk it in this order and the first row with a code wins, so 11 stands
 * after 25). The error word of a link, the results of the open and start-up
 * calls and the answers of devices are these codes. */
#define QX_LINK_ERRORS(X)                                                                      \
    X(QXERR_OK, 0, "No VeloTrix problem encountered.")                                         \
    X(QXERR_LOST, 1, "VeloTrix connection was lost.")                                          \
    X(QXERR_BAD_DATA, 2, "VeloTrix received inconsistent data.")                               \
    X(QXERR_GET_SEQUENCE, 3, "QXGet out of sequence.")                                         \
    X(QXERR_BAD_TOKEN, 4, "QXPutNext received a bad token.")                                   \
    X(QXERR_PUT_SEQUENCE, 5, "QXPut out of sequence.")                                         \
    X(QXERR_PUT_OVERFLOW, 6, "QXPutData buffer overflow.")                                     \
    X(QXERR_NUMBER_OVERFLOW, 7, "VeloTrix machine number overflow.")                           \
    X(QXERR_NO_MEMORY, 8, "VeloTrix process out of memory.")                                   \
    X(QXERR_CANNOT_ACCEPT, 9, "VeloTrix could not accept socket connection.")                  \
    X(QXERR_UNCONNECTED, 10, "Deferred VeloTrix connection is still unconnected.")             \
    X(QXERR_END_PACKET, 21, "Unexpected or missing call of QXEndPacket.")                      \
    X(QXERR_PACKET_UNREAD, 22, "QXNextPacket called while the current packet has unread data.") \
    X(QXERR_UNKNOWN_PACKET, 23, "QXNextPacket read in an unknown packet head.")                \
    X(QXERR_EARLY_END, 24, "Encountered unexpected end of VeloTrix packet.")                   \
    X(QXERR_ABORTED, 25, "VeloTrix put or get was aborted before affecting the link.")         \
    X(QXERR_PEER_CLOSED, 11,                                                                   \
      "Connected VeloTrix program has closed the link, but there might still be data underway.") \
    X(QXERR_NO_ENVIRONMENT, 32, "Uninitialized VeloTrix environment.")                         \
    X(QXERR_NO_OPTIONS, 33, "Insufficient arguments to open a VeloTrix link.")                 \
    X(QXERR_PROTOCOL_UNAVAILABLE, 34, "Unavailable VeloTrix protocol specified.")              \
    X(QXERR_MODE_UNAVAILABLE, 35, "VeloTrix connection mode unavailable.")                     \
    X(QXERR_LAUNCH_UNSUPPORTED, 36, "VeloTrix executable launch unsupported.")                 \
    X(QXERR_LAUNCH_AGAIN, 37, "Cannot launch VeloTrix program again from the same file")       \
    X(QXERR_LAUNCH_NO_MEMORY, 38, "Insufficient memory to launch VeloTrix program.")           \
    X(QXERR_NO_PARENT, 39, "VeloTrix found no parent link to connect to.")                     \
    X(QXERR_NAME_IN_USE, 40, "VeloTrix linkname already in use.")                              \
    X(QXERR_NOT_LISTENING, 41, "Specified VeloTrix linkname was not found to be listening.")   \
    X(QXERR_NAME_MALFORMED, 42, "VeloTrix linkname missing or malformed.")                     \
    X(QXERR_UNREACHABLE, 43, "VeloTrix location unreachable or not in the proper form.")       \
    X(QXERR_RESOURCE_MISSING, 44, "VeloTrix resource missing or unavailable.")                 \
    X(QXERR_LAUNCH_LIBRARY_MISSING, 45,                                                        \
      "VeloTrix program failed to launch because a resource or library was missing.")          \
    X(QXERR_NO_EXECUTABLE, 46, "Could not find VeloTrix executable")                           \
    X(QXERR_CONVERT_IN, 48, "Unable to convert from given character encoding to VeloTrix encoding") \
    X(QXERR_CONVERT_OUT, 49, "Unable to convert from VeloTrix encoding to requested character encoding") \
    X(QXERR_BAD_CHARACTER, 47, "VeloTrix encountered invalid character data in given character encoding.") \
    X(QXERR_NOT_EXECUTABLE, 50, "Specified file is not a VeloTrix executable.")                \
    X(QXERR_SYNC_OBJECT, 51, "Unable to create VeloTrix synchronization object.")              \
    X(QXERR_YIELD_TERMINATED, 52, "Yield function terminated VeloTrix operation.")             \
    X(QXERR_UNKNOWN, -1, "Unknown VeloTrix problem encountered.")

/* The codes without a text: QXErrorString shows them as "Error " and the
 * number. Name, value and what the code means. */
#define QX_LINK_CODES_WITHOUT_TEXT(X)                                                          \
    X(QXERR_UNACKNOWLEDGED, 15, "sent buffers not yet acknowledged by the peer")               \
    X(QXERR_NOTHING_THERE, 16, "no byte is there now")                                         \
    X(QXERR_MESSAGE_NOT_SENT, 17, "a message could not be sent")                               \
    X(QXERR_NO_MESSAGE, 18, "no message waiting")                                              \
    X(QXERR_NOT_SET, 19, "a handler, yield function or signal-handler list is not set or built") \
    X(QXERR_MORE_INPUT, 26, "the read is complete and more input is ready: read again")        \
    X(QXERR_REVISION_UNSUPPORTED, 28, "interface revision not supported")                      \
    X(QXERR_NO_PARAMETERS, 29, "the buffer holds no parameters record")                        \
    X(QXERR_VALUE_UNSUPPORTED, 30, "the parameter value is not supported")                     \
    X(QXERR_INTERNAL, 999, "a required out-argument or internal record is missing, or a token has no way to be copied")

#define QX_CODE_ENUMERATOR(name, value, text) name = value,
typedef enum link_error_code {
    QX_LINK_ERRORS(QX_CODE_ENUMERATOR)
    QX_LINK_CODES_WITHOUT_TEXT(QX_CODE_ENUMERATOR)
} link_error_code;

/* The packet heads QXNextPacket knows, one row each: the name, the packet
 * code and the head symbol, in the order of the packet table. Several heads
 * share a code (Enter and EnterTextPacket 14, SyntaxPacket and ErrorPacket
 * 10); QXPKT_NONE, 0, is no packet. */
#define QX_PACKETS(X)                                                                          \
    X(QXPKT_CALL, 7, "CallPacket")                                                             \
    X(QXPKT_EVALUATE, 13, "EvaluatePacket")                                                    \
    X(QXPKT_RETURN, 3, "ReturnPacket")                                                         \
    X(QXPKT_INPUT_NAME, 8, "InputNamePacket")                                                  \
    X(QXPKT_ENTER, 14, "Enter")                                                                \
    X(QXPKT_ENTER_TEXT, 14, "EnterTextPacket")                                                 \
    X(QXPKT_ENTER_EXPRESSION, 15, "EnterExpressionPacket")                                     \
    X(QXPKT_OUTPUT_NAME, 9, "OutputNamePacket")                                                \
    X(QXPKT_RETURN_TEXT, 4, "ReturnTextPacket")                                                \
    X(QXPKT_RETURN_EXPRESSION, 16, "ReturnExpressionPacket")                                   \
    X(QXPKT_DISPLAY, 11, "DisplayPacket")                                                      \
    X(QXPKT_DISPLAY_END, 12, "DisplayEndPacket")                                               \
    X(QXPKT_MESSAGE, 5, "MessagePacket")                                                       \
    X(QXPKT_TEXT, 2, "TextPacket")                                                             \
    X(QXPKT_INPUT, 1, "InputPacket")                                                           \
    X(QXPKT_INPUT_STRING, 21, "InputStringPacket")                                             \
    X(QXPKT_MENU, 6, "MenuPacket")                                                             \
    X(QXPKT_SYNTAX, 10, "SyntaxPacket")                                                        \
    X(QXPKT_ERROR, 10, "ErrorPacket")                                                          \
    X(QXPKT_SUSPEND, 17, "SuspendPacket")                                                      \
    X(QXPKT_RESUME, 18, "ResumePacket")                                                        \
    X(QXPKT_BEGIN_DIALOG, 19, "BeginDialogPacket")                                             \
    X(QXPKT_END_DIALOG, 20, "EndDialogPacket")

typedef enum packet_code {
    QXPKT_NONE = 0,
    QX_PACKETS(QX_CODE_ENUMERATOR)
} packet_code;
#undef QX_CODE_ENUMERATOR

/* ---- Allocation hooks ---------------------------------------------------- */
typedef void *(*qxallocate_fn)(uint64_t size);
typedef void (*qxrelease_fn)(void *memory);

/* ---- Containers: bit sets (arrays of 64-bit words, bit n in word n >> 6) - */
void QXBS__SET(int32_t n, uint64_t *words);
void QXBS__CLR(int32_t n, uint64_t *words);
uint64_t QXBS__ISSET(int32_t n, const uint64_t *words);

/* ---- Parameters, start-up and end --------------------------------------- */

/* Storage for a parameters record: the record lies at the first 16-byte
 * boundary inside it. Every parameters function takes the buffer's address. */
#define QXPARAMETERS_SIZE 368
typedef union QXParameters {
    unsigned char bytes[QXPARAMETERS_SIZE];
    uint64_t align;
} QXParameters;

/* A fresh record in buffer (defaults: malloc and free, devices on, no
 * encoding request, every signal handled). 21 on success, 0 with error 28
 * in the record when a revision is not supported. NULL buffer with both
 * revisions 0: 0x100015 (interface revision 16 << 16 | library revision 21),
 * nothing written. */
unsigned long QXNewParameters(void *buffer, unsigned long revision_a, unsigned long revision_b);
/* The setters answer 0, 29 (no record in the buffer), the record's own error
 * once set, 30 (value not supported) or 999 (missing out-argument). */
void QXSetAllocParameter(void *buffer, qxallocate_fn allocate, qxrelease_fn release);
int64_t QXAllocParameter(void *buffer, qxallocate_fn *allocate, qxrelease_fn *release);
/* NULL: devices on; "": devices off (loopback links only); other: 30. */
int64_t QXSetDeviceParameter(void *buffer, const char *devices);
/* Public encoding numbers: 1 escaped 7-bit text, 2 bytes, 3 UCS-2, 4 old
 * string, 5 UTF-8, 6 UTF-16, 8 UTF-32; 0..127 are stored, others give 30. */
int64_t QXSetEncodingParameter(void *buffer, int64_t encoding);
/* Signals 1..60; others give 30. */
int64_t QXDoNotHandleSignalParameter0(void *buffer, int64_t signal);
/* Always 30 (no resource parameter on this platform) for a valid record. */
int64_t QXSetResourceParameter(void *buffer, const char *resource);
/* The record's error, -1 for NULL or a buffer without a record. */
int64_t QXErrorParameter(void *buffer);

/* Starts an environment from a parameters buffer (NULL: the defaults).
 * NULL on failure, with the code in the record. */
environment_record *QXBegin(void *parameters);
environment_record *QXInitialize(void *parameters);
/* Closes the environment's links (lowest number first) and ends it. NULL is
 * ignored. */
void QXEnd(environment_record *env);
void QXDeinitialize(environment_record *env);
/* 3 and 21; -1 for a NULL environment. NULL out-arguments are skipped. */
void QXVersionNumber0(environment_record *env, int64_t *interface_number, int64_t *revision);
/* 3, 21 and 2063586; -1 for a NULL environment. */
void QXVersionNumbers(environment_record *env, int32_t *interface_number, int32_t *revision, int32_t *build);
/* The environment's numeric dispatch with (selector, a, b, &word); word
 * starts as *out (0 without out) and is copied back to out. */
int64_t QXNumberControl0(environment_record *env, uint64_t selector, void *a, void *b, int64_t *out);
/* 1 when set; 0 for NULL or an id of 256 characters or more. */
int QXSetEnvIDString(environment_record *env, const char *id);
/* The same, always 0. */
int QXSetEnvIDString0(environment_record *env, const char *id);
/* 0 stored, 1 for a NULL environment. */
int QXSetEnvironmentData(environment_record *env, void *data);
void *QXEnvironmentData(environment_record *env);

/* ---- Link objects, error word, names, user data -------------------------- */

/* A device kind's one entry function. The object is the device (operation
 * and information selectors), the world object (17, 18) or the address of
 * the world slot (16, 29, 30). Result: 0 success; a positive link error code
 * or device-level code (15 sent buffers unacknowledged, 17 message not sent,
 * 18 no message waiting, 19 not set or not built, 26 more input is ready);
 * -1 for a selector the device does not know or a failed information query. */
typedef uint64_t device_selector;
typedef uint64_t device_info_selector;
typedef int64_t (*device_main)(void *object, device_selector selector, void *a, void *b);

typedef struct core_link_env core_link_env;
typedef struct link_user_block link_user_block;

/* The link layer of an environment. */
core_link_env *QXInit(qxallocate_fn allocate, qxrelease_fn release, environment_record *env);
void QXDeinit(core_link_env *core);
environment_record *QXEnclosingEnvironment(core_link_env *core);
core_link_env *QXLinkEnvironment(link_record *link);

/* A new unconnected link (error word 10) on a device (context and entry
 * function; both NULL for a link without device). error may be NULL; it
 * receives 0 or the reason (8 memory, 32 no link layer). */
link_record *QXMake(core_link_env *core, void *device_context, device_main device_function, int64_t *error);
link_record *QXCreate0(environment_record *env, void *device_context, device_main device_function,
                       int64_t *error);
/* A second link on the same device, streams and queue contents; only a
 * link whose error word is 0. */
link_record *QXDuplicateLink(link_record *link, const char *name, int64_t *error);
/* Destroys the link. When it held the last reference to a device, the
 * device's context and entry function are handed out (for its destroy
 * selector); otherwise both outputs are NULL. */
void QXDestroy(link_record *link, void **device_context, device_main *device_function);
void QXMakeLoopback(link_record *link);

/* The error word: 1 for a NULL link. The first error set stays; 1 and 9
 * cannot be cleared; clearing 10 activates the link. */
int64_t QXError(link_record *link);
int QXClearError(link_record *link);
int QXSetError(link_record *link, int64_t code);
int QXLinkValidQ(link_record *link);
int QXValid0(link_record *link);

link_user_block *QXUserBlock(link_record *link);
/* The link owns the block it holds when it is destroyed (its name is freed
 * with it); a block taken out with QXUserBlock and replaced is the caller's. */
void QXSetUserBlock(link_record *link, link_user_block *block);
/* The link's new copy of name (NULL removes the name); NULL on failure. */
const char *QXSetName(link_record *link, const char *name);
const char *QXLinkName(link_record *link);
const char *QXName(link_record *link);
/* The link number (1 for the first link of an environment); 0 for NULL. */
int64_t QXNumber(link_record *link);
int64_t QXToLinkID(link_record *link);
/* The link with that number; 0: the one with the lowest number. */
link_record *QXFromLinkID(environment_record *env, int64_t number);
/* The function, when given, is called with the link when it is destroyed. */
typedef void (*link_user_function)(link_record *link);
void QXSetUserData(link_record *link, void *data, link_user_function function);
void *QXUserData(link_record *link, link_user_function *function);
void *QXUserCast(void *p);

/* The peer's environment id: 1 with a copy to give back with
 * QXReleaseEnvIDString; 0 for NULL, an empty id or no memory (error 8). */
int QXGetLinkedEnvIDString(link_record *link, const char **id);
void QXReleaseEnvIDString(link_record *link, const char *id);
/* Copies a non-empty id into buffer (256 bytes at least); 0. */
int QXGetLinkedEnvIDString0(link_record *link, char *buffer);
/* The link's features as an option string into buffer; the count of bytes
 * that did not fit (0 when it fits); -1 for NULL or an unconnected link. */
int64_t QXFeatureString(link_record *link, char *buffer, int64_t size);
void QXInitMarkPool(link_record *link);

int64_t QXTestPoint3(void);
int64_t QXTestPoint4(link_record *link, ...);

/* ---- Activation and feature strings ------------------------------------- */

/* Activates an unconnected link (error word 10): the device's connect and
 * first write window, then the greeting. 1 connected (also for a link
 * already connected), 0 not: the link stays unconnected when the device
 * answered 25 or 41 (the next call tries again), otherwise its error word is
 * 1. */
int QXConnect(link_record *link);
int QXActivate(link_record *link);
/* Activates the link from a feature string (as QXFeatureString writes it)
 * instead of a greeting. 0 for NULL arguments (nothing changes); error 8
 * when the string cannot be copied, 1 when it cannot be decoded. */
int QXEstablishString(link_record *link, const char *feature_string);

/* ---- Argument lists and option strings ---------------------------------- */
/* Splits a command line into at most capacity words, copied NUL-terminated
 * into buffer (the string's length plus one always suffices; it may be the
 * string itself); argv receives their addresses and a NULL after the last
 * when there is room. Answers the number of addresses stored. */
int64_t QXStringToArgv(const char *string, char *buffer, char **argv, int64_t capacity);
/* The same with cursors: the words go to *word_cursor, their addresses into
 * argv up to *argv_end (on return: the slot after the last address); both
 * cursors move past what was used. Answers the number of words that did not
 * fit, -1 when argv or the word buffer is NULL. */
int64_t QXScanString(char **argv, char ***argv_end, const char **string_cursor, char **word_cursor);
/* Joins the words from *argv_cursor to argv_end into one line, quoted so
 * that QXStringToArgv gives them back; *end is the buffer's limit on entry
 * (NULL: unbounded) and the line's terminating NUL on return. Answers 0
 * when every word fit, else the number of words left out. */
int64_t QXPrintArgv(char *buffer, char **end, char ***argv_cursor, char **argv_end);

/* ---- Opening and closing ------------------------------------------------ */

/* Every error argument may be NULL; it receives 0 on success, else 32 (no
 * environment), 33 (no options given or supplied by the user), 34 (no
 * device world knows the protocol), 35 (the mode is not offered), 8 (no
 * memory), -1 (no memory for the device's name) or a device's own code. A
 * link opened here is made unconnected and activates itself on first use. */

/* Opens a link from link options ("-linkname", "-linkprotocol",
 * "-linkmode", ...; names and values in any case). Without options the user
 * may be asked ("Create link: ", "Connect to link: "), unless interaction is
 * not permitted (then the mode is ParentConnect) or "-linkoptions" holds
 * QXDontInteract (33). */
link_record *QXOpenArgcArgv(environment_record *env, int argc, char **argv, int64_t *error);
link_record *QXOpenInEnv(environment_record *env, int argc, char **argv, int64_t *error);
/* The arguments from first up to last. */
link_record *QXOpenArgv(environment_record *env, char **first, char **last, int64_t *error);
/* The options in one string, split as QXStringToArgv does (32 words at most). */
link_record *QXOpenString(environment_record *env, const char *string, int64_t *error);
/* The same in a default environment started for the link (ended again when
 * the open fails). */
link_record *QXOpen(int argc, char **argv);
link_record *QXOpenS(const char *string);
/* A link without device, activated at once with the environment's own
 * features: what is put on it is got from it. */
link_record *QXLoopbackOpen(environment_record *env, int64_t *error);
/* A link without device activated from a feature string. */
link_record *QXLoopbackOpen0(environment_record *env, const char *feature_string, int64_t *error);
/* Moves the link options (and their values) of first..last to the front, both
 * groups in their order, and answers the first argument that is not one. */
char **QXFilterArgv0(environment_record *env, char **first, char **last);
/* Not offered on this platform: NULL with 35 and 39. */
link_record *QXLaunch(environment_record *env, const char *command, int64_t *error);
link_record *QXParentConnect(environment_record *env, int64_t *error);

/* Destroys the link; when no duplicate still shares its device, the device
 * is destroyed too and its answer returned; otherwise 0. */
int64_t QXClose(link_record *link);

/* ---- Error texts and packets -------------------------------------------- */

/* The text of a link error code; "Error " and the number for a code without
 * a text (valid until the next such call on the environment). NULL for a
 * NULL environment. */
const char *QXErrorString(environment_record *env, int64_t code);
/* The text of the link's error word; NULL for a NULL link. */
const char *QXErrorMessage(link_record *link);
/* The packet code of the next packet's head (7 CallPacket, ...; the packet
 * table QX_PACKETS above); its arguments remain to be read. 0 on
 * failure: 22 the current packet still has unread data, 23 a head that is
 * no packet (exact match, case counts), or the code of reading the head. */
int QXNextPacket(link_record *link);

/* ---- Dialogs ------------------------------------------------------------ */

/* The five dialog functions of an environment. Results: alert 1 shown;
 * request 1 answered; confirm 1 yes, 0 no; request-argv the number of
 * arguments filled; request-to-interact nonzero when the library may talk
 * to the user. */
typedef int (*alert_function)(environment_record *env, const char *message);
typedef int (*request_function)(environment_record *env, const char *prompt, char *response, int64_t size);
typedef int (*confirm_function)(environment_record *env, const char *question, int default_answer);
typedef int (*request_argv_function)(environment_record *env, char **argv, int64_t capacity, char *buffer,
                                     int64_t size);
typedef int (*request_to_interact_function)(environment_record *env, int wait);
/* Any of them, for QXSetDialogFunction (the Cast functions convert). */
typedef void (*dialog_function)(void);

/* Kinds of QXSetDialogFunction, and the value that restores a built-in one. */
#define QXDIALOG_ALERT 1
#define QXDIALOG_REQUEST 2
#define QXDIALOG_CONFIRM 3
#define QXDIALOG_REQUEST_ARGV 4
#define QXDIALOG_REQUEST_TO_INTERACT 5
#define QXDIALOG_DEFAULT ((dialog_function)1)

int QXRequestToInteract(environment_record *env, int wait);
int QXAlert(environment_record *env, const char *message);
int QXRequest(environment_record *env, const char *prompt, char *response, int64_t size);
int QXConfirm(environment_record *env, const char *question, int default_answer);
int QXRequestArgv(environment_record *env, char **argv, int64_t capacity, char *buffer, int64_t size);
/* 1 stored (QXDIALOG_DEFAULT restores the built-in one, NULL removes it);
 * 0 for NULL or a kind outside 1..5. */
int QXSetDialogFunction(environment_record *env, int64_t kind, dialog_function function);
dialog_function QXAlertCast(alert_function function);
dialog_function QXRequestCast(request_function function);
dialog_function QXConfirmCast(confirm_function function);
dialog_function QXRequestArgvCast(request_argv_function function);
dialog_function QXRequestToInteractCast(request_to_interact_function function);

/* The built-in terminal dialogs. */
int QXPermit_unix(environment_record *env, int wait);
int QXAlert_unix(environment_record *env, const char *message);
int QXRequest_unix(environment_record *env, const char *prompt, char *response, int64_t size);
int QXConfirm_unix(environment_record *env, const char *question, int default_answer);

/* ---- Yield functions, message handlers and messages ---------------------- */

/* What a device keeps while it waits (connect, read, write) and hands to the
 * yield function; read and changed through the QX...YP functions below. */
typedef struct yield_data yield_data;

/* Called between a device's polling intervals; nonzero (after a cut to 16
 * bits) asks the waiting operation to give up. */
typedef int (*yield_function)(void *cookie, yield_data *data);

/* Called with each out-of-band message, possibly on a device thread or in a
 * signal handler. Codes used by programs: 1 terminate, 2 interrupt, 3 abort. */
typedef void (*message_handler)(void *cookie, int32_t code, int32_t argument);

/* The environment's yield function, installed on every link a device world
 * makes. 1 always. */
int QXSetDefaultYieldFunction(environment_record *env, yield_function function);
yield_function QXDefaultYieldFunction(environment_record *env);

/* Yield-parameter kinds for QXYieldParameter and QXSetYieldParameter. */
#define QXYIELD_SLEEP 1  /* microseconds the device may sleep, at most 600 */
#define QXYIELD_COUNT 2  /* calls of the yield function during this wait */
#define QXYIELD_REASON 3 /* 2 connect, 3 read, 4 write (read only) */

void QXNewYieldData(yield_data *data);
void QXFreeYieldData(yield_data *data);
yield_data *QXResetYieldData(yield_data *data, int64_t reason);
int QXYieldParameter(yield_data *data, int64_t kind, void *value, int64_t *size);
int QXSetYieldParameter(yield_data *data, int64_t kind, const void *value, int64_t *size);
int64_t QXSleepYP(yield_data *data);
int64_t QXSetSleepYP(yield_data *data, int64_t microseconds);
int64_t QXCountYP(yield_data *data);
int64_t QXSetCountYP(yield_data *data, int64_t count);
int QXCallYieldFunction(yield_function function, void *cookie, yield_data *data);
void QXCallMessageHandler(message_handler handler, void *cookie, int32_t code, int32_t argument);

yield_function QXCreateYieldFunction(environment_record *env, yield_function function, void *data);
yield_function QXCreateYieldFunction0(environment_record *env, yield_function function, void *data);
yield_function QXDestroyYieldFunction(yield_function function);
message_handler QXCreateMessageHandler(environment_record *env, message_handler handler, void *data);
message_handler QXCreateMessageHandler0(environment_record *env, message_handler handler, void *data);
message_handler QXDestroyMessageHandler(message_handler handler);
yield_function QXYielderCast(yield_function function);
message_handler QXHandlerCast(message_handler handler);
qxallocate_fn QXAllocatorCast(qxallocate_fn allocate);
qxrelease_fn QXDeallocatorCast(qxrelease_fn release);

/* ---- Installed on a link ----
 * Each answers 0 (or NULL) for a NULL link, a link without device record and
 * a link without device. The device keeps what is installed. */
/* 1 when the device stored the function (NULL removes it); the cookie is
 * handed to the function at each call (QXSetYieldFunction: the link). */
int QXSetYieldFunction0(link_record *link, yield_function function, void *cookie);
int QXSetYieldFunction(link_record *link, yield_function function);
/* The function the device holds; NULL when it answers a failure. */
yield_function QXGetYieldFunction(link_record *link);
yield_function QXYieldFunction(link_record *link);
/* 1 when the device stored the handler (QXSetMessageHandler: the cookie is
 * the link). */
int QXSetMessageHandler0(link_record *link, message_handler handler, void *cookie);
int QXSetMessageHandler(link_record *link, message_handler handler);
message_handler QXGetMessageHandler(link_record *link);
message_handler QXMessageHandler(link_record *link);

/* ---- Messages ----
 * Sent and polled through the device; a link without device holds one
 * pending message, replaced by each put and cleared by each get. */
/* 1 sent, 0 not (NULL link, no device record, negative code, or the device
 * refused). Codes 5 and 8 carry the number of bytes written so far on the
 * link as their argument; others 0 (QXPutMessage) or the caller's argument
 * (QXPutMessageWithArg, which refuses a negative one). */
int QXPutMessage(link_record *link, int64_t code);
int QXPutMessageWithArg(link_record *link, int64_t code, int64_t argument);
/* 1 with a message taken (code and argument written where given), 0 none
 * waiting, -1 the device failed (nothing written). */
int QXGetMessage(link_record *link, int32_t *code, int32_t *argument);
/* Nonzero when a message waits: the device's answer, or 1 for the pending
 * message of a link without device; 0 otherwise. */
int QXMessageReady(link_record *link);

/* ---- Signal handlers and device information ----------------------------- */

/* A one-argument signal handler. */
typedef void (*qxsignal_function)(int signal);
struct sigaction;

/* Handlers of the caller's own in the library's process signal-handler
 * environment, and the library's handling of a signal switched on or off.
 * The first argument (an environment or a link) is not used. The handler
 * functions answer 0, or 19 when there is no such environment (no live
 * environment started with devices on), for a signal outside 1..60 or a
 * NULL action or function; the switches answer 1. */
int QXSetSignalHandler(void *owner, int signal, const struct sigaction *action);
int QXSetSignalHandlerFromFunction(void *owner, int signal, qxsignal_function function);
int QXSetSignalHandler0(void *owner, int signal, qxsignal_function function);
int QXUnsetSignalHandler(void *owner, int signal, qxsignal_function function);
int QXUnsetSignalHandler0(void *owner, int signal, qxsignal_function function);
int QXStopHandlingSignal0(void *owner, int signal);
int QXHandleSignal0(void *owner, int signal);

/* Asks the link's device with an information selector (section "Devices");
 * buffer receives the answer and *size holds its capacity on entry and the
 * bytes written on return. 1 answered, 0 not. A link without device answers
 * the protocol name ("No Protocol"), its type (5) and its wait object (a
 * 4-byte descriptor that is readable while bytes wait in its queue). */
int QXDeviceInformation(link_record *link, uint64_t selector, void *buffer, int64_t *size);

/* ---- Devices: entry function, selectors and information selectors -------- */

/* The entry function device_main and its selectors: section "Devices". */

/* The door. Operation selectors: what a and b carry, and whether the device
 * may block (wait for its peer or the system) while answering. */
#define QXDEVICE_WRITE_WINDOW          UINT64_C(0)  /* a: out window, b: out size; may block (sends a held frame) */
#define QXDEVICE_WRITE                 UINT64_C(1)  /* a: in/out window, b: in filled count / out next size; may block */
#define QXDEVICE_HAS_DATA              UINT64_C(2)  /* b: out nonzero when a read would not wait; never blocks */
#define QXDEVICE_READ                  UINT64_C(3)  /* a: out bytes, b: out count; blocks, calling the yield function */
#define QXDEVICE_READ_COMPLETE         UINT64_C(4)  /* a, b: what read gave; releases it, 26 when more is ready; never blocks */
#define QXDEVICE_WRITE_ACKNOWLEDGED    UINT64_C(5)  /* 0 when every sent buffer is acknowledged, else 15; never blocks */
#define QXDEVICE_WORLD_INIT            UINT64_C(16) /* object: world slot; a: allocate, b: release; makes the world; may block (host lookup) */
#define QXDEVICE_WORLD_DESTROY         UINT64_C(17) /* object: world; frees it; never blocks */
#define QXDEVICE_WORLD_MAKE            UINT64_C(18) /* object: world; a: out device, b: device_request; 34/35 decline; may block */
#define QXDEVICE_CONNECT_READY         UINT64_C(19) /* b: out nonzero when connect would not wait; never blocks */
#define QXDEVICE_CONNECT               UINT64_C(20) /* completes connection and handshake; 25, 41 retry later; blocks */
#define QXDEVICE_DEVICE_DESTROY        UINT64_C(21) /* tells the peer, frees the device; may block (one write) */
#define QXDEVICE_SET_YIELDER           UINT64_C(22) /* a: yield_function, b: cookie; never blocks */
#define QXDEVICE_GET_YIELDER           UINT64_C(23) /* a: out function, b: out cookie or null; never blocks */
#define QXDEVICE_WRITE_MESSAGE         UINT64_C(24) /* a, b: in 64-bit code and argument; may block (one write) */
#define QXDEVICE_HAS_MESSAGE           UINT64_C(25) /* a, b: out 64-bit; nonzero stored when a message waits; never blocks */
#define QXDEVICE_READ_MESSAGE          UINT64_C(26) /* a, b: out 64-bit code and argument; 18 none waiting; may block */
#define QXDEVICE_SET_HANDLER           UINT64_C(27) /* a: message_handler, b: cookie; never blocks */
#define QXDEVICE_GET_HANDLER           UINT64_C(28) /* a: out handler, b: out cookie; never blocks */
#define QXDEVICE_WORLD_GET_SIGNAL_HANDLERS     UINT64_C(29) /* object: world slot; a: out list, b: out count; never blocks */
#define QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS UINT64_C(30) /* object: world slot; a: the list, b: the count; never blocks */

/* Information selectors: a is the caller's buffer, b the address of a signed
 * 64-bit size (in: capacity, out: bytes written). None of them blocks. */
#define QXDEVICE_INFO_GET_TYPE                  UINT64_C(0x80000000) /* 8 bytes: 1 pipe, 2 socket, 12 TCP/IP, 14 shared memory */
#define QXDEVICE_INFO_GET_NAME                  UINT64_C(0x80000001) /* text: the link name */
#define QXDEVICE_INFO_GET_NAME_SIZE             UINT64_C(0x80000002) /* 8 bytes: the name's length */
#define QXDEVICE_INFO_GET_DEVICE_ID             UINT64_C(0x80000005) /* build stamp text (TCP/IP: 4-byte descriptor) */
#define QXDEVICE_INFO_GET_PIPE_FD               UINT64_C(0x80000100) /* 4 bytes: descriptor the pipe device reads from */
#define QXDEVICE_INFO_GET_CHILD_PID             UINT64_C(0x80000101) /* 4 bytes: the launched child's process id */
#define QXDEVICE_INFO_GET_FD                    UINT64_C(0x80000200) /* 4 bytes: data socket descriptor */
#define QXDEVICE_INFO_GET_PEER_ADDRESS          UINT64_C(0x80000201) /* 8 bytes: peer IPv4 address, host order */
#define QXDEVICE_INFO_GET_PORT                  UINT64_C(0x80000202) /* 2 bytes: peer port */
#define QXDEVICE_INFO_GET_WAIT_OBJECT           UINT64_C(0x80000500) /* links without a device only; devices answer -1 */
#define QXDEVICE_INFO_GET_WAKEUP_FD             UINT64_C(0x80000E00) /* 4 bytes: shared-memory wake FIFO descriptor */
#define QXDEVICE_INFO_WORLD_GET_HOST_NAME       UINT64_C(0xC0000001) /* text: the world's host name */
#define QXDEVICE_INFO_WORLD_GET_MODES           UINT64_C(0xC0000002) /* 8 bytes: link modes the world supports */
#define QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME   UINT64_C(0xC0000003) /* text: "Pipes", "TCP", "SharedMemory", "TCPIP" */
#define QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY UINT64_C(0xC0000004) /* 8 bytes: the kind's stream capacity */
#define QXDEVICE_INFO_WORLD_GET_WORLD_ID        UINT64_C(0xC0000005) /* text: the world's identification */

/* ---- Raw tokens, packets and marks -------------------------------------- */

/* Puts (1 on success, 0 with the code in the link's error word). A type is
 * only announced at first: its byte goes out with the size, count or data.
 * QXPutType, QXPutNext and QXPutComposite connect a link whose error word is
 * 10 and refuse any other nonzero word; the others refuse every nonzero
 * word. Codes: 4 a type byte that is no token (outside 0..255, newline,
 * packet end 0x5D or continuation 0x5C); 5 a put out of sequence (a size or
 * count below 0 among them); 6 more data than announced; 21 QXEndPacket
 * while a token is open; 999 data without bytes; the device's codes. */
int QXPutType(link_record *link, int type);
int QXPutNext(link_record *link, int type);
/* A function token with count arguments: the head and the arguments follow. */
int QXPutComposite(link_record *link, int count);
/* A size of 0 writes the whole empty token at once. */
int QXPutRawSize(link_record *link, int size);
int QXPutArgCount(link_record *link, int count);
/* The bytes still to write of the current token (0 first). */
int QXBytesToPut(link_record *link, int *count);
int QXPutRawData(link_record *link, const unsigned char *bytes, int count);
int QXEndPacket(link_record *link);
int QXFlush(link_record *link);

/* Gets. Each refuses a NULL link; with a nonzero error word it goes on for
 * 11 (the peer has closed, data may still be underway) and for 10 once the
 * link is connected, and refuses any other word. A failure's code goes into
 * the link's error word: 2 malformed data, 3 a get out of sequence (a
 * negative maximum or count among them), 24 a packet end inside an
 * expression, 25 nothing to read, and the device's codes. */
/* The next token's type byte as it is on the wire, or as callers see it
 * (machine numbers as 0x2A or 0x2B, arrays as functions); 0 on failure. */
int QXGetNextRaw(link_record *link);
int QXGetNext(link_record *link);
/* The current token's type (the next one's between tokens). */
int QXGetRawType(link_record *link);
int QXGetType(link_record *link);
int QXRawBytesToGet(link_record *link, int *count);
/* count is required; a count of 0 also ends the empty token. */
int QXBytesToGet(link_record *link, int *count);
int QXGetRawArgCount(link_record *link, int *count);
int QXGetArgCount(link_record *link, int *count);
/* At most maximum bytes of the current token's data (a NULL buffer passes
 * over them); the separator is read after the last. */
int QXGetRawData(link_record *link, unsigned char *buffer, int maximum, int *count);
int QXGetData(link_record *link, unsigned char *buffer, int maximum, int *count);
/* Passes over the rest of the current expression, over one expression, or
 * until at most n expressions of the current one are left. */
int QXNewPacket(link_record *link);
int QXNewExpression(link_record *link);
int QXTakeLast(link_record *link, int n);
/* Brings what the device has into the link (only with error word 0, or 10
 * once connected). */
int QXFill(link_record *link);
/* Expressions still to come in the current one; 1 with 0 on an unconnected
 * link. The error word is not changed. */
int QXExpressionsToGet(link_record *link, int *count);
/* 1 when a token is ready, 0 when nothing is there (the error word then 0),
 * -1 on a lost link; a reading failure gives 1 with its code in the error
 * word, for the next get to report. */
int QXReady(link_record *link);

/* Marks: saved reading positions. A mark is taken from the environment's
 * pool (QXCreateMark, given back with QXDestroyMark) or built in caller
 * memory (QXConstructMark, ended with QXDeconstructMark) and must be ended
 * before its link is destroyed. */
typedef struct read_mark read_mark;
/* 1 after giving the link its environment's mark pool (made on first use). */
int QXMakeMarkPool(link_record *link);
/* NULL for a NULL link, a nonzero error word or no memory. */
read_mark *QXCreateMark(link_record *link);
/* memory: caller storage of the size of a mark of the pool. */
read_mark *QXConstructMark(link_record *link, read_mark *memory);
/* Returns to the mark and passes over n expressions; the mark, or NULL on
 * failure. The error word is neither tested nor set. A mark may be returned
 * to any number of times. */
read_mark *QXSeekMark(link_record *link, read_mark *mark, int n);
read_mark *QXSeekToMark(link_record *link, read_mark *mark, int n);
void QXDeconstructMark(link_record *link, read_mark *mark);
void QXDestroyMark(link_record *link, read_mark *mark);

/* ---- Numeric environments and numbers ----------------------------------- */
typedef struct qxhashtable qxhashtable;
typedef struct numeric_env_row numeric_env_row;
/* The table of known numeric environments: row name -> a copy of the row.
 * NULL when either function is missing or memory runs out. */
qxhashtable *QXGenerateNumericEnvDescriptions(qxallocate_fn allocate, qxrelease_fn release);
/* The C-type index (1 short, 2 int, 3 long, 4 64-bit integer, 5 float,
 * 6 double, 7 long double) whose code in the row's column (1 or 2) is code;
 * 30 when none. */
int64_t QXGetNumericDesc(int64_t code, const numeric_env_row *row, int64_t column);
/* The code of a C-type index in the row's column; 0 when there is none. */
int64_t QXGetNumericType(int64_t index, const numeric_env_row *row, int64_t column);

/* Numbers. A put sends the value in its own machine code when the peer
 * accepts it, else in the peer's code for the same C type, else as number
 * text; shorts and ints go out as 32-bit integers, floats as doubles. A get
 * converts whatever arrives into the type asked for: reals are rounded to
 * integers half to even, number text is parsed. Gets go on while the error
 * word is 0 or 11 (and connect a link whose word is 10); puts connect a
 * link whose word is 10 and refuse any other word, and a successful put
 * clears the word. Codes: 7 the value does not fit the type asked for (the
 * number stays on the link: after QXClearError a get of a wider type reads
 * it); 2 text that holds no number; 3 a token that is no number; 8 no
 * memory for the text; -1 two codes without a conversion, or a code without
 * a text form; 5 a put while another token is pending; the reader's, the
 * writer's and the device's codes. After QXPutNext with 43 (integer text)
 * or 42 (real text) a put of a number of that kind becomes the text of the
 * announced token. The BinaryNumber forms take a machine-number code
 * (0x80..0xFF) and the value's bytes in that code; a long double is a
 * 16-byte slot whose padding is never sent. */
int QXGetShortInteger(link_record *link, short *value);
int QXGetInteger16(link_record *link, short *value);
int QXGetInteger(link_record *link, int *value);
int QXGetInteger32(link_record *link, int *value);
int QXGetLongInteger(link_record *link, int64_t *value);
int QXGetInteger64(link_record *link, int64_t *value);
int QXGetFloat(link_record *link, float *value);
int QXGetReal32(link_record *link, float *value);
int QXGetDouble(link_record *link, double *value);
int QXGetReal64(link_record *link, double *value);
int QXGetReal(link_record *link, double *value);
int QXGetLongDouble(link_record *link, long double *value);
int QXGetReal128(link_record *link, long double *value);
int QXGetBinaryNumber(link_record *link, void *value, int code);
int QXPutShortInteger(link_record *link, int value);
int QXPutInteger16(link_record *link, int value);
int QXPutInteger(link_record *link, int value);
int QXPutInteger32(link_record *link, int value);
int QXPutLongInteger(link_record *link, int64_t value);
int QXPutInteger64(link_record *link, int64_t value);
int QXPutFloat(link_record *link, double value);
int QXPutReal32(link_record *link, double value);
int QXPutDouble(link_record *link, double value);
int QXPutReal64(link_record *link, double value);
int QXPutReal(link_record *link, double value);
int QXPutLongDouble(link_record *link, long double value);
int QXPutReal128(link_record *link, long double value);
int QXPutBinaryNumber(link_record *link, const void *value, int code);

/* ---- 64-bit integers ---------------------------------------------------- */
/* QXInteger64_*: 64-bit signed integers by value; arithmetic wraps modulo
 * 2^64 and comparisons answer 1 or 0. Divide truncates toward zero and Mod
 * has the sign of a, with a == Divide(a, b) * b + Mod(a, b): the smallest
 * value by -1 gives itself and 0; a division by 0 gives 0 and remainder a. */
int64_t QXInteger64_FromInteger16(int a); /* a's low 16 bits, sign-extended */
int64_t QXInteger64_FromInteger32(int a);
int QXInteger64_ToInteger16(int64_t a);   /* a's low 16 bits, sign-extended */
int QXInteger64_ToInteger32(int64_t a);   /* a's low 32 bits */
int QXInteger64_Equal(int64_t a, int64_t b);
int QXInteger64_NotEqual(int64_t a, int64_t b);
int QXInteger64_LessEqual(int64_t a, int64_t b);
int QXInteger64_Less(int64_t a, int64_t b);
int QXInteger64_GreaterEqual(int64_t a, int64_t b);
int QXInteger64_Greater(int64_t a, int64_t b);
int QXInteger64_GreaterThanLargestInteger32(int64_t a);
int64_t QXInteger64_BitAnd(int64_t a, int64_t b);
int64_t QXInteger64_BitOr(int64_t a, int64_t b);
int64_t QXInteger64_BitXor(int64_t a, int64_t b);
int64_t QXInteger64_BitNot(int64_t a);
int64_t QXInteger64_Neg(int64_t a);
int64_t QXInteger64_Plus(int64_t a, int64_t b);
int64_t QXInteger64_Increment(int64_t a, int64_t step);
int64_t QXInteger64_Increment32(int64_t a, int step);
int64_t QXInteger64_Subtract(int64_t a, int64_t b);
int64_t QXInteger64_Decrement(int64_t a, int64_t step);
int64_t QXInteger64_Decrement32(int64_t a, int step);
int64_t QXInteger64_Times(int64_t a, int64_t b); /* low 64 bits */
int64_t QXInteger64_Divide(int64_t a, int64_t b);
int64_t QXInteger64_Mod(int64_t a, int64_t b);

/* QXINT64_*: through pointers; a NULL out stores nothing. FROMLONGDOUBLE
 * truncates toward zero and stores 0x8000000000000000 for a value outside
 * the 64-bit range or a NaN. USHORTDIVMOD divides by the divisor's low 16
 * bits, stores the quotient and answers the remainder, or 0xFFFF (and
 * stores nothing) for a NULL out or a zero divisor. FROMEXTENDED80
 * converts nothing and answers 0. The text writers put a NUL at end[-1]
 * and the decimal text before it, use at most QXINT64_STRING_SIZE bytes
 * before end, and answer the first character (NULL for a NULL end). */
#define QXINT64_STRING_SIZE 21
long double QXINT64_TOLONGDOUBLE(const int64_t *p); /* 0 for NULL */
void QXINT64_FROMLONGDOUBLE(int64_t *out, long double v);
void QXINT64_MAXINT(int64_t *out);
void QXINT64_MININT(int64_t *out);
void QXINT64_ZERO(int64_t *out);
long double QXINT64_MAXLDBL(void);
long double QXINT64_MINLDBL(void);
unsigned int QXINT64_USHORTDIVMOD(uint64_t *out, uint64_t a, unsigned int divisor);
int QXINT64_FROMEXTENDED80(int64_t *out, const void *extended80);
char *QXINT64_UTOSTRING(uint64_t a, char *end);
char *QXINT64_TOSTRING(int64_t a, char *end);

/* ---- Text, symbols and function heads ------------------------------------ */

/* Text gets. Each takes the text of the current token (the next one's
 * between tokens): a string, a symbol or a number (a machine number comes
 * as its text). The text is handed out in memory allocated for the caller,
 * ending in two zero units of the encoding's width, and given back with
 * the Release or Disown function of its family; on failure nothing is
 * handed out. With a nonzero error word a get goes on for 11, and for 10
 * once the link is connected; any other word refuses and stays. Codes: 3 a
 * token of the wrong kind (a function head or an array; a symbol getter
 * given anything but a symbol), 8 no memory, 49 a text that the encoding
 * cannot hold, and the reader's codes.
 *
 * Encodings and counts: Unicode and UCS2 16-bit units; UTF8 bytes, then
 * code points; UTF16 16-bit units (the 0 form: bytes), then code points;
 * UTF32 32-bit units; Byte bytes, with replacement the byte that stands for
 * a character above 255; String escaped 7-bit text. Any count pointer may
 * be NULL. A number's text is cut at its first blank or control character
 * (QXGetString also at a byte above 127); the 0 forms hand a real out in
 * the kernel form (1.5*^10), and QXGetString0 a real as bytes. The symbol
 * getters apply the link's symbol replacements. */
int QXGetUnicodeString(link_record *link, const uint16_t **text, int64_t *units);
int QXGetUnicodeString0(link_record *link, const uint16_t **text, int64_t *units);
int QXGetUCS2String(link_record *link, const uint16_t **text, int *units);
int QXGetUCS2String0(link_record *link, const uint16_t **text, int *units);
int QXGetUTF8String(link_record *link, const unsigned char **text, int *bytes, int *characters);
int QXGetUTF8String0(link_record *link, const unsigned char **text, int *bytes, int *characters);
int QXGetUTF16String(link_record *link, const uint16_t **text, int *units, int *characters);
int QXGetUTF16String0(link_record *link, const uint16_t **text, int *bytes, int *characters);
int QXGetUTF32String(link_record *link, const uint32_t **text, int *units);
int QXGetUTF32String0(link_record *link, const uint32_t **text, int *units);
int QXGetByteString(link_record *link, const unsigned char **text, int *bytes, int64_t replacement);
int QXGetByteString0(link_record *link, const unsigned char **text, int64_t *bytes, int64_t replacement);
int QXGetString(link_record *link, const char **text);
int QXGetString0(link_record *link, const char **text);

int QXGetUnicodeSymbol(link_record *link, const uint16_t **text, int64_t *units);
int QXGetUCS2Symbol(link_record *link, const uint16_t **text, int *units);
int QXGetUTF8Symbol(link_record *link, const unsigned char **text, int *bytes, int *characters);
int QXGetUTF16Symbol(link_record *link, const uint16_t **text, int *units, int *characters);
int QXGetUTF32Symbol(link_record *link, const uint32_t **text, int *units);
int QXGetByteSymbol(link_record *link, const unsigned char **text, int *bytes, int64_t replacement);
int QXGetSymbol(link_record *link, const char **text);

/* Give a text handed out above (or a head of QXGetFunction: QXReleaseSymbol,
 * QXDisownSymbol) back. Release and Disown do the same; the length is not
 * looked at; a NULL link or text does nothing. */
void QXDisownUnicodeString(link_record *link, const uint16_t *text, int64_t length);
void QXReleaseUCS2String(link_record *link, const uint16_t *text, int length);
void QXReleaseUTF8String(link_record *link, const unsigned char *text, int length);
void QXReleaseUTF16String(link_record *link, const uint16_t *text, int length);
void QXReleaseUTF32String(link_record *link, const uint32_t *text, int length);
void QXDisownByteString(link_record *link, const unsigned char *text, int64_t length);
void QXReleaseByteString(link_record *link, const unsigned char *text, int length);
void QXDisownString(link_record *link, const char *text);
void QXReleaseString(link_record *link, const char *text);
void QXDisownUnicodeSymbol(link_record *link, const uint16_t *text, int64_t length);
void QXReleaseUCS2Symbol(link_record *link, const uint16_t *text, int length);
void QXReleaseUTF8Symbol(link_record *link, const unsigned char *text, int length);
void QXReleaseUTF16Symbol(link_record *link, const uint16_t *text, int length);
void QXReleaseUTF32Symbol(link_record *link, const uint32_t *text, int length);
void QXDisownByteSymbol(link_record *link, const unsigned char *text, int length);
void QXReleaseByteSymbol(link_record *link, const unsigned char *text, int length);
void QXDisownSymbol(link_record *link, const char *text);
void QXReleaseSymbol(link_record *link, const char *text);

/* Characters of the current token (its type read first) piece by piece into
 * the caller's buffer of capacity units: left receives the characters still
 * to come (0 once the token is finished), written the units written. Either
 * pointer may be NULL. No replacement, no number rewriting. Between tokens
 * or with a negative capacity: 3. */
int QXGet16BitCharacters(link_record *link, int64_t *left, uint16_t *buffer, int64_t capacity, int64_t *written);
int QXGetUCS2Characters(link_record *link, int *left, uint16_t *buffer, int capacity, int *written);
int QXGetUTF8Characters(link_record *link, int *left, unsigned char *buffer, int capacity, int *written);
int QXGetUTF16Characters(link_record *link, int *left, uint16_t *buffer, int capacity, int *written);
int QXGetUTF32Characters(link_record *link, int *left, uint32_t *buffer, int capacity, int *written);
int QXGet8BitCharacters(link_record *link, int64_t *left, unsigned char *buffer, int64_t capacity, int64_t *written,
                        int64_t replacement);
int QXGet7BitCharacters(link_record *link, int64_t *left, char *buffer, int64_t capacity, int64_t *written);

/* Text puts: a whole string (type 34), symbol (35, written with the link's
 * symbol replacements) or real given as text (42) in one caller encoding
 * (lengths in the encoding's units; String and Symbol take NUL-terminated
 * escaped 7-bit text). A link whose error word is 10 connects first; any
 * other nonzero word refuses and stays. Codes: 47 a NULL text with a
 * nonzero length (or a NULL NUL-terminated text); 5 a negative length or a
 * put out of sequence; 48 a character that the peer's encodings cannot hold
 * or a text that ends inside a character (nothing is written then and the
 * next put starts afresh); 8 no memory; the device's codes. */
int QXPutUnicodeString(link_record *link, const uint16_t *text, int64_t units);
int QXPutUCS2String(link_record *link, const uint16_t *text, int units);
int QXPutUTF8String(link_record *link, const unsigned char *text, int bytes);
int QXPutUTF16String(link_record *link, const uint16_t *text, int units);
int QXPutUTF32String(link_record *link, const uint32_t *text, int units);
int QXPutByteString(link_record *link, const unsigned char *text, int64_t bytes);
int QXPutString(link_record *link, const char *text);

int QXPutUnicodeSymbol(link_record *link, const uint16_t *text, int64_t units);
int QXPutUCS2Symbol(link_record *link, const uint16_t *text, int units);
int QXPutUTF8Symbol(link_record *link, const unsigned char *text, int bytes);
int QXPutUTF16Symbol(link_record *link, const uint16_t *text, int units);
int QXPutUTF32Symbol(link_record *link, const uint32_t *text, int units);
int QXPutByteSymbol(link_record *link, const unsigned char *text, int64_t bytes);
int QXPutSymbol(link_record *link, const char *text);

/* A real in the kernel form (mantissa, optionally ` and a precision,
 * optionally *^ and an exponent), ended by a blank or a zero unit. The
 * caller's text is first rewritten in place into e-notation (1.5*^10
 * becomes 1.5e10; a precision travels behind the number after a zero unit)
 * and stays rewritten, also when the put then fails. The counted forms must
 * hold that ending unit within the count's units or right after them;
 * otherwise, and for a NULL text, 47 and the text is left alone. */
int QXPutRealUnicodeString0(link_record *link, uint16_t *text);
int QXPutRealUCS2String0(link_record *link, uint16_t *text);
int QXPutRealByteString0(link_record *link, unsigned char *text);
int QXPutRealUTF8String0(link_record *link, unsigned char *text, int bytes);
int QXPutRealUTF16String0(link_record *link, uint16_t *text, int units);
int QXPutRealUTF32String0(link_record *link, uint32_t *text, int units);

/* One piece of the current text token (begun with QXPutType or QXPutNext):
 * still the characters to come after it, the piece's length in units
 * (QXPut7BitCharacters also takes the characters in the piece). Refused
 * without touching the word on any nonzero error word, 10 included. A last
 * piece (still 0) of UTF-8 or UTF-16 text that ends inside a character fails
 * with 48 as the whole text would: nothing of the token is written and the
 * next put starts afresh. */
int QXPut16BitCharacters(link_record *link, int64_t still, const uint16_t *piece, int64_t units);
int QXPutUCS2Characters(link_record *link, int still, const uint16_t *piece, int units);
int QXPutUTF8Characters(link_record *link, int still, const unsigned char *piece, int bytes);
int QXPutUTF16Characters(link_record *link, int still, const uint16_t *piece, int units);
int QXPutUTF32Characters(link_record *link, int still, const uint32_t *piece, int units);
int QXPut8BitCharacters(link_record *link, int64_t still, const unsigned char *piece, int64_t bytes);
int QXPut7BitCharacters(link_record *link, int64_t still, const char *piece, int64_t bytes, int64_t characters);
/* Escaped text announced first: its characters and bytes, or its bytes with
 * the characters left open; then its bytes in pieces. Gated as the pieces. */
int QXPut7BitCount(link_record *link, int64_t characters, int64_t bytes);
int QXPutSize(link_record *link, int bytes);
int QXPutData(link_record *link, const char *bytes, int length);

/* Function heads. A head name is NUL-terminated escaped 7-bit text; heads and
 * symbols pass through the link's symbol replacements, strings do not.
 * QXGetFunction hands out the head (give it back with QXReleaseSymbol); its
 * head pointer is NULL first, also for a NULL link. The checks read the
 * next token and succeed when it is a function with that head (any count;
 * QXCheckFunctionWithArgCount: the count given unless it is negative), a
 * string or a symbol with that text; an escape stands for its character.
 * Counts: QXCheckFunction's receives -1 first; QXTestHead's receives the
 * token's count, or -1 when it is no function, also when the check fails.
 * What a failed check read stays read. Codes: 3 a token of another kind, a
 * head that is no symbol, another count or another name (also a NULL name,
 * which reads nothing), 8 no memory. QXPutFunction writes a function token
 * with count arguments and its head symbol (NULL: List). */
int QXGetFunction(link_record *link, const char **head, int *count);
int QXCheckFunction(link_record *link, const char *name, int64_t *count);
int QXCheckFunctionWithArgCount(link_record *link, const char *name, int64_t *count);
int QXTestHead(link_record *link, const char *name, int *count);
int QXCheckString(link_record *link, const char *text);
int QXCheckSymbol(link_record *link, const char *name);
int QXPutFunction(link_record *link, const char *head, int count);

/* ---- Arrays and lists --------------------------------------------------- */

/* Putting arrays and lists. */
/* An array in transit; the put states come from
 * QXPutArrayType0 and go back with QXReleasePutArrayState0. */
typedef struct array_state array_state;

/* Whole arrays from row-major data: heads[i] is the head of level i (NULL,
 * or a NULL heads array: List), each leaf goes out in its own code (shorts
 * as 0xE2, floats as 0xF4). 1, or 0 with the code in the error word: 5 a
 * negative depth or dimension, dimensions whose leaves overflow, a code
 * without a size or missing data (nothing written then), 8 no memory. */
int QXPutBinaryNumberArray(link_record *link, const void *data, const int64_t *dims, const char **heads,
                           int64_t depth, int code);
int QXPutByteArray(link_record *link, const unsigned char *data, const int *dims, const char **heads, int depth);
int QXPutShortIntegerArray(link_record *link, const short *data, const int64_t *dims, const char **heads,
                           int64_t depth);
int QXPutInteger16Array(link_record *link, const short *data, const int *dims, const char **heads, int depth);
int QXPutIntegerArray(link_record *link, const int *data, const int64_t *dims, const char **heads, int64_t depth);
int QXPutInteger32Array(link_record *link, const int *data, const int *dims, const char **heads, int depth);
int QXPutLongIntegerArray(link_record *link, const int64_t *data, const int64_t *dims, const char **heads,
                          int64_t depth);
int QXPutInteger64Array(link_record *link, const int64_t *data, const int *dims, const char **heads, int depth);
int QXPutFloatArray(link_record *link, const float *data, const int64_t *dims, const char **heads, int64_t depth);
int QXPutReal32Array(link_record *link, const float *data, const int *dims, const char **heads, int depth);
int QXPutDoubleArray(link_record *link, const double *data, const int64_t *dims, const char **heads, int64_t depth);
int QXPutRealArray(link_record *link, const double *data, const int64_t *dims, const char **heads, int64_t depth);
int QXPutReal64Array(link_record *link, const double *data, const int *dims, const char **heads, int depth);
int QXPutLongDoubleArray(link_record *link, const long double *data, const int64_t *dims, const char **heads,
                         int64_t depth);
int QXPutReal128Array(link_record *link, const long double *data, const int *dims, const char **heads, int depth);

/* Lists: 128 leaves and more as a one-level array, fewer as a function
 * List and one data call (a packed run when the peer takes the code). */
int QXPutBinaryNumberList(link_record *link, const void *data, int64_t count, int code);
int QXPutIntegerList(link_record *link, const int *data, int64_t count);
int QXPutRealList(link_record *link, const double *data, int64_t count);
int QXPutInteger16List(link_record *link, const short *data, int count);
int QXPutInteger32List(link_record *link, const int *data, int count);
int QXPutInteger64List(link_record *link, const int64_t *data, int count);
int QXPutReal32List(link_record *link, const float *data, int count);
int QXPutReal64List(link_record *link, const double *data, int count);
int QXPutReal128List(link_record *link, const long double *data, int count);

/* On a put state: the heads it holds, then count leaves at a time (NULL
 * state: leaves outside any array). More leaves than the array has left
 * are not written (6). */
int QXPutArray(link_record *link, array_state *state);
int QXPutBinaryNumberArrayData(link_record *link, array_state *state, const void *data, int64_t count, int code);
int QXPutByteArrayData(link_record *link, array_state *state, const unsigned char *data, int64_t count);
int QXPutShortIntegerArrayData(link_record *link, array_state *state, const short *data, int64_t count);
int QXPutInteger16ArrayData(link_record *link, array_state *state, const short *data, int count);
int QXPutIntegerArrayData(link_record *link, array_state *state, const int *data, int64_t count);
int QXPutInteger32ArrayData(link_record *link, array_state *state, const int *data, int count);
int QXPutLongIntegerArrayData(link_record *link, array_state *state, const int64_t *data, int64_t count);
int QXPutInteger64ArrayData(link_record *link, array_state *state, const int64_t *data, int count);
int QXPutFloatArrayData(link_record *link, array_state *state, const float *data, int64_t count);
int QXPutReal32ArrayData(link_record *link, array_state *state, const float *data, int count);
int QXPutDoubleArrayData(link_record *link, array_state *state, const double *data, int64_t count);
int QXPutReal64ArrayData(link_record *link, array_state *state, const double *data, int count);
int QXPutLongDoubleArrayData(link_record *link, array_state *state, const long double *data, int64_t count);
int QXPutReal128ArrayData(link_record *link, array_state *state, const long double *data, int count);

/* Step by step: the caller writes the heads on a heads link (a loopback
 * link: one QXPutFunction per level); QXPutArrayType0 writes them to link
 * and hands out the state; the leaves follow in portions, from memory or
 * copied from a source link (any expressions); in the nested form the
 * heads of each new sub-array go out between portions. The heads link of
 * the last three is not used. A failed QXPutArrayLeaves0 leaves the
 * reader's code on the source and the writer's on link (one link: the
 * reader's first). */
int QXPutArrayType0(link_record *link, link_record *heads, int64_t depth, array_state **state_out);
int QXPutBinaryNumberArrayData0(link_record *link, link_record *heads, array_state *state, const void *data,
                                int64_t count, int code);
int QXPutArrayLeaves0(link_record *link, link_record *heads, array_state *state, link_record *source,
                      int64_t count);
int QXReleasePutArrayState0(link_record *link, link_record *heads, array_state *state);

/* Getting arrays and lists. */
/* The all-in-one gets read a whole array: *data the leaves in row-major
 * order as the code asks (code 0 in QXGetBinaryNumberArray0: the first
 * leaf's own code, which *leaf_type receives), *dims the depth dimensions,
 * *heads (when heads is given) the depth head symbols; every output may be
 * NULL. Memory comes from the link; give it back with the Release or Disown
 * function of the family. The list gets read a one-level array; count may
 * be NULL. Codes: 2 bad data, 3 not an array of the expected form (a list
 * must be one level deep; leaves must be machine numbers when their own
 * code is asked for), 7 a leaf that does not fit, or a dimension, depth or
 * count above the largest int where the call hands out int ones, 8 no
 * memory, -1 a code without a size. A failed get hands nothing back (NULL,
 * depth and count 0). */
int QXGetBinaryNumberArray0(link_record *link, void **data, int64_t **dims, char ***heads, int64_t *depth,
                            int code, int *leaf_type);
int QXGetBinaryNumberArray(link_record *link, void **data, int64_t **dims, char ***heads, int64_t *depth,
                           int code);
int QXGetByteArray(link_record *link, unsigned char **data, int **dims, char ***heads, int *depth);
int QXGetShortIntegerArray(link_record *link, short **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetInteger16Array(link_record *link, short **data, int **dims, char ***heads, int *depth);
int QXGetIntegerArray(link_record *link, int **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetInteger32Array(link_record *link, int **data, int **dims, char ***heads, int *depth);
int QXGetLongIntegerArray(link_record *link, int64_t **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetInteger64Array(link_record *link, int64_t **data, int **dims, char ***heads, int *depth);
int QXGetFloatArray(link_record *link, float **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetReal32Array(link_record *link, float **data, int **dims, char ***heads, int *depth);
int QXGetDoubleArray(link_record *link, double **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetRealArray(link_record *link, double **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetReal64Array(link_record *link, double **data, int **dims, char ***heads, int *depth);
int QXGetLongDoubleArray(link_record *link, long double **data, int64_t **dims, char ***heads, int64_t *depth);
int QXGetReal128Array(link_record *link, long double **data, int **dims, char ***heads, int *depth);
/* Release and Disown do the same: data, the heads and dims (NULL parts
 * passed over); nothing for a NULL link. */
void QXReleaseBinaryNumberArray(link_record *link, void *data, int64_t *dims, char **heads, int depth);
void QXReleaseByteArray(link_record *link, unsigned char *data, int *dims, char **heads, int depth);
void QXReleaseInteger16Array(link_record *link, short *data, int *dims, char **heads, int depth);
void QXReleaseInteger32Array(link_record *link, int *data, int *dims, char **heads, int depth);
void QXReleaseInteger64Array(link_record *link, int64_t *data, int *dims, char **heads, int depth);
void QXReleaseReal32Array(link_record *link, float *data, int *dims, char **heads, int depth);
void QXReleaseReal64Array(link_record *link, double *data, int *dims, char **heads, int depth);
void QXReleaseReal128Array(link_record *link, long double *data, int *dims, char **heads, int depth);
void QXDisownBinaryNumberArray(link_record *link, void *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownByteArray(link_record *link, unsigned char *data, int *dims, char **heads, int64_t depth);
void QXDisownShortIntegerArray(link_record *link, short *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownIntegerArray(link_record *link, int *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownLongIntegerArray(link_record *link, int64_t *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownFloatArray(link_record *link, float *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownDoubleArray(link_record *link, double *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownRealArray(link_record *link, double *data, int64_t *dims, char **heads, int64_t depth);
void QXDisownLongDoubleArray(link_record *link, long double *data, int64_t *dims, char **heads, int64_t depth);

int QXGetBinaryNumberList(link_record *link, void **data, int64_t *count, int code);
int QXGetIntegerList(link_record *link, int **data, int64_t *count);
int QXGetRealList(link_record *link, double **data, int64_t *count);
int QXGetInteger16List(link_record *link, short **data, int *count);
int QXGetInteger32List(link_record *link, int **data, int *count);
int QXGetInteger64List(link_record *link, int64_t **data, int *count);
int QXGetReal32List(link_record *link, float **data, int *count);
int QXGetReal64List(link_record *link, double **data, int *count);
int QXGetReal128List(link_record *link, long double **data, int *count);
/* The count is not used; nothing for a NULL link or data. */
void QXReleaseBinaryNumberList(link_record *link, void *data, int64_t count);
void QXDisownBinaryNumberList(link_record *link, void *data, int64_t count);
void QXDisownIntegerList(link_record *link, int *data, int64_t count);
void QXDisownRealList(link_record *link, double *data, int64_t count);
void QXReleaseInteger16List(link_record *link, short *data, int count);
void QXReleaseInteger32List(link_record *link, int *data, int count);
void QXReleaseInteger64List(link_record *link, int64_t *data, int count);
void QXReleaseReal32List(link_record *link, float *data, int count);
void QXReleaseReal64List(link_record *link, double *data, int count);
void QXReleaseReal128List(link_record *link, long double *data, int count);

/* Step by step: QXGetArrayType0 reads an array's heads, writes them onto
 * the heads link (where they stay to be read) and hands out a state with
 * the depth and the first leaf's type ('.' after the heads of the array
 * form). QXGetBinaryNumberArrayData0 then reads up to *count leaves and
 * leaves in *count how many of them it did not read (a NULL count reads
 * nothing); QXReleaseGetArrayState0 ends the state (nothing for NULL). */
int QXGetArrayType0(link_record *link, link_record *heads_link, struct array_state **state, int64_t *depth,
                    int *leaf_type);
int QXGetBinaryNumberArrayData0(link_record *link, link_record *heads_link, struct array_state *state,
                                void *data, int64_t *count, int code);
void QXReleaseGetArrayState0(link_record *link, link_record *heads_link, struct array_state *state);
/* On a state the caller prepared with a heads queue and storage for the
 * dimensions, odometer and level marks: the first leaf's type as callers
 * see types (0 on failure), the dimensions (1 or 0), and count leaves. */
int QXGetArrayType(link_record *link, struct array_state *state);
int QXGetArrayDimensions(link_record *link, struct array_state *state);
int QXGetBinaryNumberArrayData(link_record *link, struct array_state *state, void *data, int64_t count, int code);
int QXGetByteArrayData(link_record *link, struct array_state *state, unsigned char *data, int64_t count);
int QXGetShortIntegerArrayData(link_record *link, struct array_state *state, short *data, int64_t count);
int QXGetInteger16ArrayData(link_record *link, struct array_state *state, short *data, int count);
int QXGetIntegerArrayData(link_record *link, struct array_state *state, int *data, int64_t count);
int QXGetInteger32ArrayData(link_record *link, struct array_state *state, int *data, int count);
int QXGetLongIntegerArrayData(link_record *link, struct array_state *state, int64_t *data, int64_t count);
int QXGetInteger64ArrayData(link_record *link, struct array_state *state, int64_t *data, int count);
int QXGetFloatArrayData(link_record *link, struct array_state *state, float *data, int64_t count);
int QXGetReal32ArrayData(link_record *link, struct array_state *state, float *data, int count);
int QXGetDoubleArrayData(link_record *link, struct array_state *state, double *data, int64_t count);
int QXGetReal64ArrayData(link_record *link, struct array_state *state, double *data, int count);
int QXGetLongDoubleArrayData(link_record *link, struct array_state *state, long double *data, int64_t count);
int QXGetReal128ArrayData(link_record *link, struct array_state *state, long double *data, int count);

/* ---- Symbol replacement ------------------------------------------------- */
typedef struct symbol_variant_env symbol_variant_env;

/* A link's replacement pairs (names of 7-bit text): the id of the new pair,
 * or -1; removing answers 1, also for an id never given. */
int64_t QXSetSymbolReplacement(link_record *link, const char *local_name, int64_t local_length,
                               const char *wire_name, int64_t wire_length);
int QXClearSymbolReplacement(link_record *link, int64_t id);
void QXClearAllSymbolReplacements(link_record *link);

/* The per-link record behind them. Encodings by bit: 2 escaped text, 4
 * bytes, 8 UCS-2, 16 UTF-8, 32 UTF-16, 64 UTF-32; direction 1 get (wire name
 * to local name), 0 put (local to wire). */
symbol_variant_env *QXNewSymbolVariantEnv(environment_record *environment);
int64_t QXSymbolVariantAddReplacement(symbol_variant_env *env, const char *local_name, int64_t local_length,
                                      const char *wire_name, int64_t wire_length);
int QXSymbolVariantRemoveReplacement(symbol_variant_env *env, int64_t id);
void QXClearSymbolVariantEnv(symbol_variant_env *env);
symbol_variant_env *QXDuplicateSymbolVariantEnv(symbol_variant_env *env);
void QXDestroySymbolVariantEnv(symbol_variant_env *env);
int QXSymbolVariantEnvHasReplacement(symbol_variant_env *env);
void *QXSymbolReplace(symbol_variant_env *env, const void *const *text, int64_t *byte_length, int64_t *count,
                      int encoding, int direction);
int QXSymbolHasContext(symbol_variant_env *env, const void *const *text, const int64_t *byte_length,
                       const int64_t *count, int encoding, int direction);
void QXFreeReplacedSymbol(symbol_variant_env *env, void *text);


/* ---- Transfer, alignment, link select and test points -------------------- */

/* Copies the source's next expression to the destination, text and numbers
 * turned into what the destination's peer accepts; a NULL destination
 * passes over one expression of the source. On failure each link's error
 * word shows what went wrong on its side: 999 a token that cannot be
 * copied, 2 arrays nested beyond a few dozen levels, and the codes of the
 * reader, the writer, the coder and the devices. */
int QXTransferExpression(link_record *destination, link_record *source);
/* Moves everything put on a loopback link (and not yet read) to the
 * destination as raw bytes; a NULL destination discards it. 5: the two
 * links stand at different places of a token. */
int QXTransferToEndOfLoopbackLink(link_record *destination, link_record *source);
int QXTransfer0(link_record *destination, link_record *source);
/* Makes a duplicate read where the other copy of the link reads; 0 and
 * nothing changed unless both are copies of one link with error word 0. */
int QXAlign(link_record *link, link_record *other);
/* Passes over everything the link has received; the next get waits for new
 * data. */
int QXResetToEnd(link_record *link);
int QXForwardReset(link_record *link);

/* Link select: the index of the first link with something to read, -2 when
 * the time ran out, -1 on failure. Each link is flushed first; a link that
 * is ready answers at once, the others are waited on together. The time-out
 * is seconds and microseconds, either of them negative for no limit; a
 * signal during the wait does not end it. The environment's records serve
 * one caller at a time. */
typedef struct link_select_env link_select_env;
typedef struct qxselect_timeout {
    int64_t seconds;
    int64_t microseconds;
} qxselect_timeout;
int64_t QXLinkSelect(environment_record *env, link_record **links, int64_t count, qxselect_timeout timeout);
int32_t QXReadyParallel(environment_record *env, link_record **links, int32_t count, qxselect_timeout timeout);
/* The environment's records (made at start-up, destroyed at its end). */
link_select_env *QXNewLinkSelectEnv(environment_record *env);
link_select_env *QXNewReadyParallelEnv(environment_record *env);
void QXDestroyLinkSelectEnv(link_select_env *record);
void QXDestroyReadyParallelEnv(link_select_env *record);

/* Test points. QXTestPoint1: exactly QXNumberControl0. QXTestPoint2 reads
 * the link's next expression and shows its tokens as one line through the
 * alert function: per token " <", the type character, the text's length or
 * the argument count, ">" and a text token's text. */
int64_t QXTestPoint1(environment_record *env, uint64_t selector, void *a, void *b, int64_t *out);
void QXTestPoint2(link_record *link);

/* ---- Text conversion and UTF functions ----------------------------------- */

/* Byte order of a text's first unit: 0 little-endian mark, 1 big-endian
 * mark, 2 no mark. */
int QXGetUTF16EndianType(const unsigned char *bytes);
int QXGetUTF32EndianType(const unsigned char *bytes);
void QXMakeUTF32ByteorderMark(unsigned char *buffer);

/* One character from one UTF form into another; 1 success, 0 failure. A
 * size argument holds the room on entry (4 bytes, 2 units) and the units
 * written on return. */
int QXMakeUTF32FromUTF8(const unsigned char *bytes, int length, uint32_t *code);
int QXMakeUTF8FromUTF32(uint32_t code, unsigned char *bytes, int *size);
int QXMakeUTF8FromUTF16(const uint16_t *units, int count, unsigned char *bytes, int *size);
int QXMakeUTF16FromUTF8(const unsigned char *bytes, int length, uint16_t *units, int *size);
int QXMakeUTF16FromUTF32(uint32_t code, uint16_t *units, int *size);
int QXMakeUTF32FromUTF16(const uint16_t *units, int count, uint32_t *code);
int QXMakeSurrogatePairFromUTF32(uint32_t code, uint16_t *lead, uint16_t *trail);
int QXMakeUTF32FromSurrogatePair(uint16_t lead, uint16_t trail, uint32_t *code);

/* Take one character off a text: 1 taken, -1 empty text, 0 failure. An
 * order of 1 means units in the other byte order than this machine's. */
int QXNextUTF8FromUTF8String(const unsigned char **cursor, int64_t *remaining,
                             unsigned char *buffer, int *size);
int QXNextUTF16FromUTF16String(const uint16_t **cursor, int64_t *remaining,
                               uint16_t *units, int *size, int order);
int QXNextUTF32FromUTF8String(const unsigned char **cursor, int64_t *remaining, uint32_t *code);

/* Size a text in another form; 1 success with the result stored, 0 failure. */
int QXCountUnicodePointsInUTF8String(const unsigned char *bytes, int64_t length, int64_t *points);
int QXCountUnicodePointsInUTF16String(const uint16_t *units, int64_t length, int64_t *points,
                                      int order);
int QXCountUTF8SizeOfUTF16String(const uint16_t *units, int64_t length, int64_t *size, int order);
int QXCountUTF8SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *size, int order);
int QXCountUTF16SizeOfUTF8String(const unsigned char *bytes, int64_t length, int64_t *units);
int QXCountUTF16SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *units, int order);
int QXCountUTF8SizeOfByteString(const unsigned char *bytes, int64_t length, int64_t *size);
int QXCountUTF8SizeOfAsciiString(const unsigned char *bytes, int64_t length, int64_t *size);

/* Escaped text. A converter writes at *cursor up to end and answers the
 * number of characters it did not write; with a NULL end it stores the size
 * of the whole escaped form into the int64_t its third argument points to
 * and answers 0. The NL forms write the character equal to nl as \n. */
int64_t QXConvertByteString(const unsigned char *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertByteStringNL(const unsigned char *source, int64_t count, void *cursor,
                              const char *end, uint64_t nl);
int64_t QXConvertUnicodeString(const uint16_t *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUnicodeStringNL(const uint16_t *source, int64_t count, void *cursor,
                                 const char *end, uint64_t nl);
int64_t QXConvertUCS2String(const uint16_t *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUCS2StringNL(const uint16_t *source, int64_t count, void *cursor,
                              const char *end, uint64_t nl);
int64_t QXConvertDoubleByteString(const unsigned char *source, int64_t count, void *cursor,
                                  const char *end);
int64_t QXConvertDoubleByteStringNL(const unsigned char *source, int64_t count, void *cursor,
                                    const char *end, uint64_t nl);
int64_t QXConvertUTF8String(const unsigned char *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUTF8StringNL(const unsigned char *source, int64_t count, void *cursor,
                              const char *end, int32_t nl);
int64_t QXConvertUTF16String(const uint16_t *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUTF16StringNL(const uint16_t *source, int64_t count, void *cursor,
                               const char *end, uint64_t nl);
int64_t QXConvertUTF32String(const uint32_t *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUTF32StringNL(const uint32_t *source, int64_t count, void *cursor,
                               const char *end, int32_t nl);
int64_t QXConvertCharacter(uint64_t code, char **cursor);
int64_t QXConvertNewLine(char **cursor);

/* Reading escaped text: the code of one character, -1 for an invalid or
 * incomplete escape, -2 for an escape without a code. A NULL end: up to the
 * NUL byte, at most ten bytes on. */
#ifndef VELOTRIX_STRING_POS_DEFINED
#define VELOTRIX_STRING_POS_DEFINED
typedef struct string_pos {
    const char *cursor;
    const char *end;
} string_pos;
#endif
int64_t QXNextChar(const char **cursor, const char *end, int more);
int64_t QXNextCharacter(const char **cursor, const char *end);
int64_t QXStringCharacter(const char *text, const char *end);
int64_t QXNextCharacter0(const char *text, int64_t *offset, int64_t length);
int64_t QXCharOffset(const char **cursor, const char *end, int64_t count, int flag);
int64_t QXCharacterOffset(const char **cursor, const char *end, int64_t count);
const char *QXStringFirstPosFun(const char *text, string_pos *pos);
int64_t QXLongNameToCharacterCode(const char *name, int64_t length);

/* Old strings: writing, measuring (NULL end) and iterating. */
#ifndef VELOTRIX_OLD_STRING_POS_DEFINED
#define VELOTRIX_OLD_STRING_POS_DEFINED
typedef struct old_string_pos {
    const unsigned char *cursor;
    int32_t kind;
    int32_t more;
    const unsigned char *start;
} old_string_pos;
#endif
int QXOldPutCharToString(uint64_t code, unsigned char **cursor);
const unsigned char *QXOldStringFirstPosFun(const unsigned char *text, old_string_pos *pos);
const unsigned char *QXOldStringNextPosFun(old_string_pos *pos);
int64_t QXOldStringCharFun(const old_string_pos *pos);
int64_t QXOldConvertByteString(const unsigned char *source, int64_t count, void *cursor,
                               const unsigned char *end);
int64_t QXOldConvertUCS2String(const uint16_t *source, int64_t count, void *cursor,
                               const unsigned char *end);
int64_t QXOldConvertUnicodeString(const uint16_t *source, int64_t count, void *cursor,
                                  const unsigned char *end);

/* ---- Network address lists ---------------------------------------------- */

/* Starts the network layer's address module once per process; start-up
 * calls it last. 1, also on every later call; 0 when the module cannot be
 * initialised, and a later call then tries again. Concurrent first calls
 * are serialised. */
int QXInitializeNetworkModule(void);

/* This machine's own IP addresses as numeric texts (every address of every
 * interface, in descending order), and the distinct domain names that the
 * reverse lookup of those addresses gives (waiting on the name service).
 * The environment keeps the interfaces it loaded and loads them again on
 * each call to see whether they changed. The count receives the number of
 * names; the array and each text are allocated with the environment's
 * allocator and belong to the caller, who gives them back with the Release
 * (or Disown, the same) function of its kind. NULL when there is no name,
 * on any failure, and for a NULL environment or count (the count then
 * untouched); test the result, not the count. */
char **QXGetNetworkAddressList(environment_record *env, unsigned long *count);
void QXReleaseNetworkAddressList(environment_record *env, char **list, unsigned long count);
void QXDisownNetworkAddressList(environment_record *env, char **list, unsigned long count);
char **QXGetDomainNameList(environment_record *env, unsigned long *count);
void QXReleaseDomainNameList(environment_record *env, char **list, unsigned long count);
void QXDisownDomainNameList(environment_record *env, char **list, unsigned long count);

/* ---- Time, threads and synchronisation objects --------------------------- */
#ifndef VELOTRIX_QXTIME_VALUE
#define VELOTRIX_QXTIME_VALUE
/* A time value of seconds and microseconds (below 1000000 when normalised),
 * passed and returned by value. */
typedef struct qxtime_value {
    uint64_t seconds;
    uint64_t microseconds;
} qxtime_value;
#endif
typedef struct thread_env thread_env;
typedef struct sync_mutex sync_mutex;
typedef uint64_t qxthread_id;
typedef void *(*qxthread_body)(void *argument);

/* Times: 0, or -1 when the clock cannot be read. */
int QXGetCurrentTime(qxtime_value *time);
/* 0 after the full sleep, -1 when a signal ends it early. */
int QXMicroSleep(uint64_t microseconds);
/* -1 earlier, 0 equal, 1 later. */
int QXTimeCompare(qxtime_value time1, qxtime_value time2);
/* 1 when the later time lies at most interval microseconds after the earlier. */
int QXTimesAreWithinInterval(qxtime_value time1, qxtime_value time2, uint64_t interval);
qxtime_value QXNewTimeFromOffset(qxtime_value time, qxtime_value offset);
qxtime_value QXConvertMicroToTimeval(uint64_t microseconds);
uint64_t QXConvertTimevalToMicro(qxtime_value time);
/* 1 when the process exists (also another user's), else 0. */
int QXProcessIsAlive(int pid);

/* Thread environments and threads. */
thread_env *QXNewThreadEnv(qxallocate_fn allocate, qxrelease_fn release);
void QXDestroyThreadEnv(thread_env *env);
int QXThreadEnvIsOk(thread_env *env);
thread_env *QXGetThreadEnv(void *object);
/* argument_address: the address of the argument pointer, read at the call. */
int QXThreadCreate(qxthread_id *thread, qxthread_body body, void *argument_address);
qxthread_id QXThreadSelf(void);
int QXThreadJoin(qxthread_id thread, void **result);
void QXThreadExit(void);
void QXThreadSetName(qxthread_id thread, const char *name);

/* Mutexes. backend: 0 the env's default, 1 lock file, 2 POSIX semaphore
 * (kind 2 named, else in the caller's raw memory), 3 thread mutex, 9 none. */
sync_mutex *QXMutexCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                          int32_t backend);
sync_mutex *QXMutexOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                        int32_t backend);
sync_mutex *QXMutexCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t backend);
void QXMutexDestroy(sync_mutex *mutex);
int QXMutexLock(sync_mutex *mutex);
int QXMutexUnlock(sync_mutex *mutex);
int QXMutexIsLocked(sync_mutex *mutex);
int QXMutexIsOk(sync_mutex *mutex);
char *QXIPCName(thread_env *env, const char *name, int64_t length);
int QXRawMutexInit(void *memory);
int QXRawMutexLock(void *memory);
int QXRawMutexUnlock(void *memory);
void QXRawMutexDeinit(void *memory);

/* The shared directory "/tmp/VeloTrix" and this process's record of the
 * named objects it created. */
int QXCreateSyncDir(thread_env *env);
int QXRecordSyncObjectName(const char *name);
int QXRemoveSyncObjectRecord(void);
int QXIPCCheckNameCollision(thread_env *env, const char *name, int64_t length);

/* Conditions. backend: 0 the env's default, 21 FIFO in "/tmp/VeloTrix",
 * 22 pipe, 23 thread condition, 24 POSIX semaphore (kind 2 named, kind 1 in
 * the caller's raw memory), 29 none. reset 1: a successful wait takes the
 * pending signal. Time-outs in microseconds, negative for no limit. Waits:
 * 1 signalled; FIFO and pipe -1 time-out, -2 error; thread condition 0
 * time-out; semaphore 0 time-out, -2 error. */
typedef struct sync_condition sync_condition;
sync_condition *QXConditionCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                  int32_t reset, int32_t backend);
sync_condition *QXConditionCreateIfNotExist(thread_env *env, const char *name, int64_t length, void *raw,
                                            int32_t kind, int32_t reset, int32_t backend);
/* FIFO: opens the named FIFO for signalling once it has a reader, and gives
 * up (NULL) when none appears within about a second: the FIFO's maker holds
 * its read end for as long as the FIFO exists, so a FIFO without a reader is
 * one whose maker died, and waiting for a reader would never end. Pipe: raw
 * is another pipe condition, whose pipe the new record shares. Thread
 * condition: as create. Semaphore: kind 1 attaches to the semaphore in raw,
 * kind 2 is create. */
sync_condition *QXConditionOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                int32_t reset, int32_t backend);
sync_condition *QXConditionCreateFromRawObject(thread_env *env, const char *name, int64_t length, void *raw,
                                               int32_t reset, int32_t backend);
sync_condition *QXConditionCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t reset,
                                                int32_t backend);
int QXConditionWait(sync_condition *condition, int64_t timeout);
/* The index of a signalled condition, -1 time-out, -2 error (also for a
 * NULL array, a count below 1 or entries of different backends). */
int QXMultipleConditionWait(sync_condition **conditions, int64_t count, int64_t timeout);
int QXConditionSignal(sync_condition *condition);
void QXConditionReset(sync_condition *condition);
void *QXConditionGetRawObject(sync_condition *condition);
void QXConditionDestroy(sync_condition *condition);
int QXConditionIsOk(sync_condition *condition);

/* The thread that removes the named objects of dead processes from
 * "/tmp/VeloTrix": a pass at once, then every 300 seconds. */
typedef struct sync_object_watch_record sync_object_watch_record;
sync_object_watch_record *QXStartSyncObjectWatchThread(thread_env *env);
void QXEndSyncObjectWatchThread(sync_object_watch_record *watch);


#ifdef __cplusplus
}
#endif

#endif /* VELOTRIX_H */
