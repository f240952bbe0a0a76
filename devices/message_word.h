/* The message word: an out-of-band message on a descriptor or socket, 8
 * bytes: the message code, then its argument, each a 32-bit unsigned
 * big-endian word. Interfaces pass both as 64-bit values; the low 32 bits
 * are sent and the reader answers them zero-extended. */
#ifndef VELOTRIX_DEVICES_MESSAGE_WORD_H
#define VELOTRIX_DEVICES_MESSAGE_WORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MESSAGE_WORD_SIZE 8

static inline void message_word_pack(uint8_t word[MESSAGE_WORD_SIZE], int64_t code, int64_t argument)
{
    uint32_t c = (uint32_t)code, a = (uint32_t)argument;
    word[0] = (uint8_t)(c >> 24); word[1] = (uint8_t)(c >> 16); word[2] = (uint8_t)(c >> 8); word[3] = (uint8_t)c;
    word[4] = (uint8_t)(a >> 24); word[5] = (uint8_t)(a >> 16); word[6] = (uint8_t)(a >> 8); word[7] = (uint8_t)a;
}

static inline void message_word_unpack(const uint8_t word[MESSAGE_WORD_SIZE], int64_t *code, int64_t *argument)
{
    *code = (int64_t)(((uint32_t)word[0] << 24) | ((uint32_t)word[1] << 16) | ((uint32_t)word[2] << 8) | word[3]);
    *argument = (int64_t)(((uint32_t)word[4] << 24) | ((uint32_t)word[5] << 16) | ((uint32_t)word[6] << 8) | word[7]);
}

/* Writes one message word in one write, repeated when a signal interrupted
 * it, so that the descriptor never holds half a word; 1 when all 8 bytes went
 * out, 0 otherwise (also for a negative descriptor). */
int unix_writemsg(int fd, int64_t code, int64_t argument);

/* Reads one message word, waiting without a yield function until its bytes
 * come; 1 with both outputs set, 0 otherwise with both outputs 0 (also for a
 * negative descriptor). At end of file or on an error it adds O_ASYNC to the
 * descriptor's status flags. Outputs may be null. */
int unix_readmsg(int fd, int64_t *code, int64_t *argument);

#ifdef __cplusplus
}
#endif

#endif
