/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Activation and the greeting.
 *
 * A link is made unconnected (error word 10). Activation asks the device to
 * connect, takes the first write window (a link without device gets a
 * 2048-byte buffer of its own), runs the greeting in which both ends agree on
 * a protocol version and tell each other their machine-number formats, text
 * formats and environment ids, and builds the link's write and read streams
 * from what was agreed. It runs once: from QXConnect (QXActivate), or from
 * the first get or put or QXClearError on the unconnected link.
 *
 * The greeting is symmetric; each end sends, one flush per piece:
 *   "Velo Trix"                                     both styles
 *   " " and the digit of its version V (at most 4)
 *   "\n-libraryid '!&*' -decoders 0\n"              agreed version N >= 2
 *   "-numericsid <id> -tokens <machine types> -textid <coder's id>
 *    -formats <encodings>\n"                         N >= 3
 *   "-envid <environment id>\n"                     N >= 4
 * A peer of the second style answers "VeloTrix", a blank or tab, its
 * version in decimal ended by a character 9..13, and no version-2 line.
 *
 * Results: the device's 25 or 41 to its connect or first window leave the
 * link unconnected (the next call tries again); every other failure sets
 * error 1, which cannot be cleared.
 *
 * The exported functions are declared in link/velotrix.h (section
 * "Activation and feature strings"); the internal ones here.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_SESSION_GREETING_H
#define VELOTRIX_LINK_SESSION_GREETING_H

#include "link/session/features.h"
#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXGREETING_WORD "Velo Trix"

/* Activates an unconnected link (error word 10) as QXConnect does; with
 * features given they are used and nothing is sent (no greeting). */
int QXEstablish(link_record *link, const features_record *features);
#define QXGREETING_WORD_LENGTH 9
#define QXGREETING_STYLE2_WORD "VeloTrix"
#define QXGREETING_VERSION2_LINE "\n-libraryid '!&*' -decoders 0\n"
/* Lines read: at most 511 characters. The version-4 line may be longer: an
 * environment id of 255 characters can take twice that once quoted. */
#define QXGREETING_LINE_SIZE 512
#define QXGREETING_ENVID_LINE_SIZE 1024
/* Characters of a second-style version, at most. */
#define QXGREETING_VERSION_DIGITS 502
#define QXGREETING_HIGHEST_VERSION 4

/* Runs the greeting on the link's device record and bottom queue and fills
 * features with what was agreed: QXERR_OK, QXERR_CANNOT_ACCEPT (9: an I/O
 * failure or a malformed greeting) or QXERR_RESOURCE_MISSING (44: the
 * environment has no feature table). */
int64_t feature_greeting(environment_record *env, link_record *link, device_record *device, qxqueue *queue,
                         features_record *features);

/* Reads characters up to a newline, carriage return or the end of input;
 * the ending character is consumed and not stored, the line NUL-terminated.
 * The line's length, or -1 at the end of input or when it would not fit
 * (size - 1 characters at most). */
int64_t read_greeting_line(device_record *device, qxqueue *queue, char *buffer, int64_t size);

#ifdef __cplusplus
}
#endif

#endif
