/* The coder: converts every text token between the caller's encoding and
 * the wire encoding chosen for it, token by token, as resumable steps.
 *
 * Text token after the type byte (the converter writes the type byte too):
 *   L (compact: 0x40 + L below 64, else decimal digits and a blank), the
 *   letter "A"-"F" (a reader also takes "G"), the marker "~", the count
 *   field, the payload. L counts letter, marker, count field and payload.
 *   Count fields: "A", "D", "E" compact; "B", "C", "F" one byte, 0x40 + n
 *   below 64, else a blank. "A" counts characters as QXCharOffset walks
 *   them (every hex escape one, so a surrogate-pair escape counts two);
 *   "B" bytes, "C" 16-bit units, "D", "E", "F" code points.
 *   When the peer allows none of the caller's new-form encodings the token
 *   goes in the old form: a type letter ("S", "Y", "R", "I"), the payload
 *   length and an old-string payload.
 *
 * Step protocol. A step takes (state, caller cursor, caller end, wire
 * cursor, wire end) and moves both cursors past what it consumed and
 * produced. Put side: the caller span is the caller's text (read only) and
 * the wire span the output window. A piece without text has a NULL caller
 * cursor and carries its byte length in the caller end (CS_TEXTLESS_END).
 * Get side: the caller span is the caller's buffer (NULL for none) and the
 * wire span the input window (read only). A step answers one of the
 * CS_STEP_* results below. The driver always calls the step held in the
 * state. Nothing here blocks, allocates on the escaped-to-escaped path or
 * takes a lock.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_CODER_H
#define VELOTRIX_TEXT_CODER_H

#include "base/alloc.h"
#include "text/encoding.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cs_state;
struct qxutfcounter;

/* The coder's module record: the allocator pair every allocation of the
 * coder goes through. Made by cs__begin, freed through its own release
 * function by cs__factory operation -1 (the environment's end). */
typedef struct char_env {
    qxallocate_fn allocate;
    qxrelease_fn release;
} char_env;

typedef int64_t (*cs_step_fn)(struct cs_state *state, unsigned char **caller,
                              unsigned char *caller_end, unsigned char **wire,
                              unsigned char *wire_end);

/* The factory: (char_env, operation, target state, source state, set);
 * 0 on success, -1 on failure. */
typedef int64_t (*cs_factory_fn)(struct char_env *env, int64_t operation, void *target, void *source,
                                 const uint64_t *set);

/* One element of a block list: converted text waiting for its header.
 * Made by put_block and clone_blocks, freed by read_block_done and
 * free_blocks, all through the state's char_env. The data follows the
 * record. */
typedef struct cs_block {
    struct cs_block *next;
    int64_t count;  /* characters the data holds */
    int64_t length; /* bytes of data */
    int64_t read;   /* bytes of the data already read */
} cs_block;

/* The conversion state of one stream. Lies in the read or write stream (its
 * first 160 bytes); made, reset, copied and destroyed by cs__factory. What
 * it owns lies in counter and pending (pending_kind says what pending
 * holds); the factory copies and releases exactly those. */
typedef struct cs_state {
    /* The token state shared with the token reader and writer. */
    int64_t state;           /* 0-31 the reader's and writer's; 1 begun, 2 none in
                                progress; 32 and up the converters' resume points */
    int64_t token_type;      /* token_type byte of the current token */
    int64_t bytes_left;      /* put: token bytes still to write from the type byte;
                                get: payload bytes still to read after L */
    int64_t token_word;      /* the reader's and writer's own word */
    int64_t chars_left;      /* put: characters still to convert, -1 unsettled;
                                get: characters still to deliver */
    int64_t bytes_delivered; /* get: size of the text in the caller's encoding */
    int64_t token_word7;     /* the reader's and writer's own word */
    /* The coder's fields. */
    cs_step_fn step;         /* the step the driver calls next */
    struct char_env *env;
    uint8_t caller_encoding; /* put: the caller's bit; get: the accepted mask,
                                then the one bit chosen */
    uint8_t marker;          /* put: "~"; get: as read */
    uint8_t replacement;     /* get: delivered into bytes for a code above 255 */
    uint8_t error_flag;      /* CS_FLAG_* */
    uint8_t mask;            /* put: 1 + the bits of the wire encodings allowed;
                                get: the bit of the token's wire encoding */
    uint8_t caller_order;    /* byte order of UTF-16 and UTF-32 caller text */
    uint8_t header_left;     /* staged header bytes still to copy out */
    uint8_t count_digits;    /* get: digits of a decimal count read so far */
    struct qxutfcounter *counter; /* staging counter, owned */
    union {
        cs_block *blocks;    /* head of the block list */
        void *record;        /* a gathering record */
    } pending;               /* owned; pending_kind says which */
    cs_block *tail;          /* block-list tail */
    uint8_t partial_count;   /* bytes held in partial */
    uint8_t partial[38];     /* a character cut by a piece or window; also the
                                header staging area (a header ends at its end) */
    uint8_t pending_kind;    /* CS_PENDING_* */
    int64_t aux;             /* the converters' own words */
    int64_t aux2;
} cs_state;

#define CS_AREA_SIZE 38

/* What pending holds. */
enum {
    CS_PENDING_NONE = 0,
    CS_PENDING_BLOCKS = 1,      /* a block list (head in pending, tail in tail) */
    CS_PENDING_OLD_RECORD = 2,  /* a gathered old-string payload */
    CS_PENDING_TEXT_RECORD = 3  /* gathered escaped text with a nested state */
};

/* Step results: what a step answers. */
enum {
    CS_STEP_FAILED = -1,        /* failure: cs__error_code(error_flag, put) gives the link error */
    CS_STEP_AGAIN = 0,          /* moved on to another resume point: call the state's step again */
    CS_STEP_DONE = 1,           /* the token is complete (state 2, put_start or get_start next) */
    CS_STEP_WIRE_USED_UP = 2,   /* the wire window is used up: put: flush and offer a new window (at
                                   least 32 bytes); get: offer the next window, one byte at a time
                                   when the device has to be waited for */
    CS_STEP_CALLER_USED_UP = 3  /* the caller span is used up: back to the caller, the token stays open */
};

/* Error flags: why a step failed, kept in error_flag. */
enum {
    CS_FLAG_NONE = 0,      /* no reason recorded: the link error is QXERR_UNKNOWN */
    CS_FLAG_MEMORY = 1,    /* out of memory: QXERR_NO_MEMORY */
    CS_FLAG_CHARACTER = 2, /* a character the target cannot hold, or malformed input:
                              QXERR_CONVERT_IN on put, QXERR_CONVERT_OUT on get */
    CS_FLAG_MALFORMED = 3, /* a text token's header that cannot be read (no letter or an
                              unknown one, a count that is missing, cut or not a number):
                              QXERR_BAD_DATA */
    CS_FLAG_SEQUENCE = 5,  /* a count or length the coder refuses: QXERR_PUT_SEQUENCE */
    CS_FLAG_OVERRUN = 6    /* more text than the header announced: QXERR_PUT_OVERFLOW */
};

/* A piece without text: the caller end that carries the byte length. */
#define CS_TEXTLESS_END(length) ((unsigned char *)(uintptr_t)(length))

/* The link error of a failed step's flag: QXERR_NO_MEMORY, QXERR_CONVERT_IN
 * or QXERR_CONVERT_OUT, QXERR_PUT_SEQUENCE, QXERR_PUT_OVERFLOW, else
 * QXERR_UNKNOWN. */
int64_t cs__error_code(int64_t flag, int put);
/* Gives up the get state's token: releases what the state holds and makes
 * get_recover_from_error its step, so that passing over the token consumes
 * the rest of its payload; answers CS_STEP_FAILED. The reader calls it when a
 * step answers CS_STEP_WIRE_USED_UP although no byte of the token is left to
 * offer. */
int64_t cs__abandon(struct cs_state *state);
/* The reader's answer to a step that filled nothing of a caller's buffer:
 * the next character is wider than the whole buffer. Escaped text read as
 * escaped text then passes that character in pieces (1: call the step
 * again); any other delivery keeps its characters whole (0). */
int cs__pass_in_pieces(struct cs_state *state);

/* ---- Start, numbering, factory ------------------------------------------ */

/* The char_env made through allocate (NULL when that fails; nothing else is
 * done then). factory receives cs__factory, set (two words) all seven
 * encodings, text_id at most *length bytes of the text id, zero-filled
 * after it, and *length is lowered to 21 when it was larger. */
char_env *cs__begin(qxallocate_fn allocate, qxrelease_fn release, cs_factory_fn *factory,
                    uint64_t *set, char *text_id, int64_t *length);
/* Renumbers a 128-bit set in place from public numbers to encoding bits;
 * 1, or 0 for a NULL set. */
int cs__encoder(uint64_t *set);
/* Operations: 0 create (put state with a set, get state without), 1 reset,
 * 2 copy (after the caller's raw copy of the 160 bytes), 3 assign (in place
 * of the raw copy: destroys the target, copies the 160 bytes, duplicates),
 * 4 destroy, -1 free the module. */
int64_t cs__factory(struct char_env *env, int64_t operation, void *target, void *source,
                    const uint64_t *set);

/* ---- Steps of the core --------------------------------------------------- */
int64_t put_start(cs_state *, unsigned char **, unsigned char *, unsigned char **, unsigned char *);
int64_t get_start(cs_state *, unsigned char **, unsigned char *, unsigned char **, unsigned char *);
int64_t get_recover_from_error(cs_state *, unsigned char **, unsigned char *, unsigned char **,
                               unsigned char *);
int64_t bang(cs_state *, unsigned char **, unsigned char *, unsigned char **, unsigned char *);
void get_error_trap(void);

/* ---- Queries ------------------------------------------------------------- */
int is_put_state(const cs_state *state);
int am_freezing_from(const cs_state *state, unsigned bit);
int can_freeze_to(const cs_state *state, int k);

/* ---- Number writers: write just before end, answer the first byte -------- */
unsigned char *ul_to_f(uint64_t value, unsigned char *end);     /* compact */
unsigned char *old_ul_to_f(uint64_t value, unsigned char *end); /* decimal */

/* The first byte equal to `byte` among length bytes, or buffer + length;
 * *end (when given) receives buffer + length. */
const unsigned char *inline_memchr2(const unsigned char *buffer, int byte, int64_t length,
                                    const unsigned char **end);

/* ---- Block lists --------------------------------------------------------- */
void *put_block(char_env *env, cs_block **head, cs_block **tail, int64_t length, int64_t count);
int64_t blocks_size(const cs_block *head);
int64_t blocks_count(const cs_block *head);
unsigned char *read_block(cs_block *head);
int64_t read_block_size(const cs_block *block);
void read_block_done(char_env *env, cs_block **head, cs_block **tail, int64_t n);
void free_blocks(char_env *env, cs_block **head, cs_block **tail);
void *clone_blocks(char_env *env, cs_block **new_head, cs_block **new_tail, const cs_block *source);

/* ---- Escaped 7-bit text: freeze --------------------------------------------- */
#define CS_STEP(name)                                                                     \
    int64_t name(cs_state *, unsigned char **, unsigned char *, unsigned char **, unsigned char *)
CS_STEP(freeze_ascii_into_ascii);
CS_STEP(freeze_ascii_into_ucs2);
CS_STEP(freeze_ascii_into_utf8);
CS_STEP(freeze_ascii_into_utf16);
CS_STEP(freeze_ascii_into_utf32);
CS_STEP(freeze_ascii_into_bytes);
CS_STEP(freeze_ascii_into_oldstring);
CS_STEP(freeze_all_ascii_into_oldstring);
CS_STEP(freeze_ascii_of_unknown_count);
/* Writes the "A" header in front of escaped text gathered in the block list
 * behind a 56-byte header room, then copies the list out. */
CS_STEP(full_ascii_header);

/* ---- Escaped 7-bit text: cook ("A" tokens) --------------------------------- */
CS_STEP(cook_ascii);
CS_STEP(cook_ascii_into_ascii);
CS_STEP(cook_ascii_into_bytes);
CS_STEP(cook_ascii_into_ucs2);
CS_STEP(cook_ascii_into_utf32);
CS_STEP(cook_ascii_into_utf8);
CS_STEP(cook_ascii_into_utf16);
/* Consumes the token's remaining payload, at most what the window holds. */
CS_STEP(discard_padding);

/* ---- Old-form tokens --------------------------------------------------------- */
/* Writes the old-form header in front of an old-string payload gathered in
 * the block list behind a 56-byte header room, then copies the list out. */
CS_STEP(old_header);
CS_STEP(cook_oldstring);
CS_STEP(cook_oldstring_into_ascii);
CS_STEP(cook_oldstring_into_bytes);
CS_STEP(cook_oldstring_into_ucs2);
CS_STEP(cook_oldstring_into_utf8);
CS_STEP(cook_oldstring_into_utf16);
CS_STEP(cook_oldstring_into_utf32);

/* ---- Converters of the other caller encodings ------------------------------- */
/* Chosen by the tables of put_start and the cook entries; defined with their
 * own families. */
CS_STEP(freeze_bytes_into_bytes);
CS_STEP(freeze_all_bytes_into_ascii);
CS_STEP(freeze_some_bytes_into_ascii);
CS_STEP(freeze_bytes_into_ucs2);
CS_STEP(freeze_bytes_into_utf8);
CS_STEP(freeze_bytes_into_utf16);
CS_STEP(freeze_bytes_into_utf32);
CS_STEP(freeze_bytes_into_oldstring);
CS_STEP(freeze_all_bytes_into_oldstring);
CS_STEP(freeze_ucs2_into_ucs2);
CS_STEP(freeze_ucs2_into_utf8);
CS_STEP(freeze_ucs2_into_utf16);
CS_STEP(freeze_ucs2_into_utf32);
CS_STEP(freeze_all_ucs2_into_ascii);
CS_STEP(freeze_some_ucs2_into_ascii);
CS_STEP(freeze_ucs2_into_oldstring);
CS_STEP(freeze_all_ucs2_into_oldstring);
CS_STEP(freeze_utf8_into_utf8);
CS_STEP(freeze_utf8_into_utf16);
CS_STEP(freeze_utf8_into_utf32);
CS_STEP(freeze_utf8_into_ucs2);
CS_STEP(freeze_utf8_into_bytes);
CS_STEP(freeze_utf8_into_ascii);
CS_STEP(freeze_utf8_into_oldstring);
CS_STEP(freeze_utf16_into_utf16);
CS_STEP(freeze_utf16_into_utf8);
CS_STEP(freeze_utf16_into_utf32);
CS_STEP(freeze_utf16_into_ucs2);
CS_STEP(freeze_utf16_into_bytes);
CS_STEP(freeze_utf16_into_ascii);
CS_STEP(freeze_utf16_into_oldstring);
CS_STEP(freeze_utf32_into_utf32);
CS_STEP(freeze_utf32_into_ucs2);
CS_STEP(freeze_utf32_into_utf8);
CS_STEP(freeze_utf32_into_utf16);
CS_STEP(freeze_utf32_into_bytes);
CS_STEP(freeze_utf32_into_ascii);
CS_STEP(freeze_utf32_into_oldstring);

CS_STEP(cook_bytes);
CS_STEP(cook_bytes_into_bytes);
CS_STEP(cook_bytes_into_ascii);
CS_STEP(cook_bytes_into_ucs2);
CS_STEP(cook_bytes_into_utf32);
CS_STEP(cook_bytes_into_utf8);
CS_STEP(cook_bytes_into_utf16);
CS_STEP(cook_ucs2);
CS_STEP(cook_ucs2_into_ucs2);
CS_STEP(cook_ucs2_into_utf8);
CS_STEP(cook_ucs2_into_utf16);
CS_STEP(cook_ucs2_into_utf32);
CS_STEP(cook_ucs2_into_ascii);
CS_STEP(cook_ucs2_into_bytes);
CS_STEP(cook_utf8);
CS_STEP(cook_utf8_into_utf8);
CS_STEP(cook_utf8_into_ucs2);
CS_STEP(cook_utf8_into_utf16);
CS_STEP(cook_utf8_into_utf32);
CS_STEP(cook_utf8_into_ascii);
CS_STEP(cook_utf8_into_bytes);
CS_STEP(cook_utf16);
CS_STEP(cook_utf16_into_utf16);
CS_STEP(cook_utf16_into_ucs2);
CS_STEP(cook_utf16_into_utf8);
CS_STEP(cook_utf16_into_utf32);
CS_STEP(cook_utf16_into_ascii);
CS_STEP(cook_utf16_into_bytes);
CS_STEP(cook_utf32);
CS_STEP(cook_utf32_into_ucs2);
CS_STEP(cook_utf32_into_utf8);
CS_STEP(cook_utf32_into_utf16);
CS_STEP(cook_utf32_into_utf32);
CS_STEP(cook_utf32_into_ascii);
CS_STEP(cook_utf32_into_bytes);

#ifdef __cplusplus
}
#endif

#endif
