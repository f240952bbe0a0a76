/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Argument vectors and command-line strings: joining words into one line
 * with quoting that the splitter undoes, and splitting a line into words.
 *
 * Quoting when a word is joined (quoting characters: blank and 9..13,
 * single quote, double quote, backslash and the byte 0xB6):
 *   no quoting character, not empty      the word unchanged
 *   empty                                 ''
 *   quoting characters, no single quote   'word'
 *   single quotes, otherwise only blanks  "word"
 *   single quotes with " \ or 0xB6        a backslash before every ' " \
 *                                         0xB6, blank and 9..13
 *
 * Splitting: separators outside quotes end a word; a single or double quote
 * opens a quoted part that the same quote closes (both dropped); outside
 * single quotes a backslash or 0xB6 takes the next character literally.
 *
 * Text functions take a cursor and an end: the end is the first byte that
 * may not be touched, and NULL means unbounded.
 *
 * The public forms QXStringToArgv, QXScanString and QXPrintArgv are declared
 * in link/velotrix.h (section "Argument lists and option strings"). */
#ifndef VELOTRIX_LINK_ENV_ARGV_STRINGS_H
#define VELOTRIX_LINK_ENV_ARGV_STRINGS_H

#include "link/velotrix.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* With a NULL set: a blank or one of 9..13. Otherwise any character of the
 * set, and NUL. */
int is_separator(int c, const char *separators);

/* Compares two C strings with a-z folded to upper case; 0 when equal,
 * otherwise the difference of the first folded bytes that differ. */
int compare_nocase(const char *a, const char *b);

/* Writes one quoted word at *cursor. Answers 0 when it was written (the
 * cursor then rests on its terminating NUL), else the number of bytes
 * missing (nothing is written then). A NULL word is the empty word. */
int64_t qxas__arg_to_string_(const char *word, char **cursor, const char *end);

/* Unbounded: writes the word at buffer and answers the address of its NUL. */
char *qxas__arg_to_string(const char *word, char *buffer);

/* Joins the words from *argv_cursor up to argv_end, separated by single
 * blanks and NUL-terminated, into buffer. *end is the first byte that may
 * not be touched (NULL: unbounded) on entry and the terminating NUL on
 * return. The argument cursor moves past every word. Answers 0 when all
 * fit, else the number of words from the first that did not fit to the
 * last; nothing is written after the first word that did not fit. *missing
 * (when given) receives the total number of bytes that were lacking. */
int64_t qxas__argv_to_string0_(char *buffer, char **end, char ***argv_cursor, char **argv_end,
                               int64_t *missing);
int64_t qxas__argv_to_string_(char *buffer, char **end, char ***argv_cursor, char **argv_end);
/* The first argc words of argv into a buffer of size bytes. */
int64_t qxas__argv_to_string(char *buffer, int64_t size, int64_t argc, char **argv);

/* Splits the text at *string_cursor into words copied one after another,
 * each NUL-terminated, at *word_cursor; their addresses go into argv up to
 * *argv_end (the first slot that may not be used), followed by NULL when
 * there is room. On return *argv_end is the slot after the last address and
 * both cursors have moved past what was used. Words beyond the vector are
 * scanned and counted but neither copied nor stored. Answers the number of
 * words that did not fit; -1 when the word buffer or the vector is NULL; 0
 * for a NULL text. The word buffer may be the text itself; the text's length
 * plus one is always enough. */
int64_t qxas__string_to_argv_sep_(const char **string_cursor, char **word_cursor, char **argv,
                                  char ***argv_end, const char *separators);

/* The same over a vector of capacity entries; answers the number of word
 * addresses stored (at most capacity). */
int64_t qxas__string_to_argv_sep(const char *string, char *word_buffer, char **argv, int64_t capacity,
                                 const char *separators);
int64_t qxas__string_to_argv(const char *string, char *word_buffer, char **argv, int64_t capacity);

/* Records, without copying, each word's start in the text (quotes
 * included) and its length up to the separator that ends it. Answers the
 * number of words recorded (at most capacity; later words are skipped). */
int64_t qxas__string_to_pargv_sep(const char *string, const char **starts, int64_t *lengths,
                                  int64_t capacity, const char *separators);

#ifdef __cplusplus
}
#endif

#endif
