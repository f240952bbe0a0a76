/*
 * Makes generator records and draws numbers and names through them. A record carries only its
 * allocator pair and a flag for who owns its storage; the number sequence itself lives in the C
 * library, so all records draw from one sequence. Names take another path: kernel bytes are read
 * into the new string and turned into characters in place.
 */
#include "base/random.h"

#include "base/times.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace {

// v & 31 -> character: 0..7 the digits 2..9, 8..18 a..k, 19..20 m, n,
// 21..31 p..z.
char name_character(unsigned v)
{
    // 256 is a multiple of 32, so each of the 32 characters is equally likely for a random byte.
    v &= 31;
    if (v <= 7)
        return static_cast<char>(v + 50);
    if (v <= 18)
        return static_cast<char>(v + 89);
    // The offset grows by one at each skipped letter: 18 + 89 is k, 19 + 90 is m, 21 + 91 is p.
    if (v <= 20)
        return static_cast<char>(v + 90);
    return static_cast<char>(v + 91);
}

void seed_from_clock()
{
    qxtime_value now{0, 0};
    QXGetCurrentTime(&now);
    std::srand(static_cast<unsigned>(now.microseconds));
}

// Fills the buffer from the kernel's random source; false when it fails.
bool fill_random(unsigned char *buffer, size_t size)
{
    while (size > 0) {
        // getrandom may return fewer bytes than asked, so the loop goes on with the rest.
        ssize_t got = getrandom(buffer, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

extern "C" {

qxrandom *qxrandom_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *generator = static_cast<qxrandom *>(allocate(sizeof(qxrandom)));
    if (!generator)
        return nullptr;
    generator->allocate = allocate;
    generator->release = release;
    generator->caller_memory = 0;
    seed_from_clock();
    return generator;
}

qxrandom *qxrandom_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!storage || !allocate || !release)
        return nullptr;
    auto *generator = static_cast<qxrandom *>(storage);
    generator->allocate = allocate;
    generator->release = release;
    generator->caller_memory = 1;
    seed_from_clock();
    return generator;
}

void qxrandom_destroy(qxrandom *generator)
{
    // A record in caller storage did not come from allocate and must not reach release.
    if (generator && !generator->caller_memory)
        generator->release(generator);
}

int qxrandom_integer(qxrandom *generator)
{
    if (!generator)
        return -1;
    return std::rand();
}

int qxrandom_integer_range(qxrandom *generator, int a, int b)
{
    if (!generator)
        return -1;
    // The share runs from 0 to 1 inclusive, so b itself comes up only at the very top value. With
    // a 10 and b 20, a draw of 1073741824 gives 15. Subtracting as doubles keeps b - a from
    // overflowing int.
    double share = std::rand() / 2147483647.0;
    return static_cast<int>(a + (static_cast<double>(b) - a) * share);
}

char *qxrandom_ascii_string(qxrandom *generator, int64_t n)
{
    if (!generator || n < 0)
        return nullptr;
    auto size = static_cast<size_t>(n);
    auto *text = static_cast<char *>(generator->allocate(size + 1));
    if (!text)
        return nullptr;
    // This sets the final NUL; the draws below write only the first size bytes.
    std::memset(text, 0, size + 1);
    auto *bytes = reinterpret_cast<unsigned char *>(text);
    for (;;) {
        if (!fill_random(bytes, size)) {
            generator->release(text);
            return nullptr;
        }
        // An empty string counts as not digits only; otherwise n = 0 would loop forever.
        bool digits_only = size > 0;
        for (size_t i = 0; i < size; i++) {
            text[i] = name_character(bytes[i]);
            if (text[i] > '9')
                digits_only = false;
        }
        // A quarter of the characters are digits, so a one-character name is redrawn one time in
        // four, an eight-character one about once in 65536.
        if (!digits_only)
            return text;
    }
}

void qxrandom_destroy_ascii_string(qxrandom *generator, char *string)
{
    if (generator && string)
        generator->release(string);
}

} // extern "C"
