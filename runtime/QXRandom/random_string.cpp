#include "runtime/QXRandom/random_string.h"

#include "runtime/QXExceptions/exceptions.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace QXRandom {

namespace {

// The character for r = rand() & 31.
char name_character(int r)
{
    if (r <= 7)
        return static_cast<char>(r + 50); // 2 to 9
    if (r <= 18)
        return static_cast<char>(r + 89); // a to k
    if (r <= 20)
        return static_cast<char>(r + 90); // m, n
    return static_cast<char>(r + 91);     // p to z
}

} // namespace

// A length whose buffer size (length + 1) wraps around is refused like one
// whose buffer cannot be made.
QXRandomString::QXRandomString(unsigned long length) : name(nullptr)
{
    std::unique_ptr<char[]> working(length + 1 == 0 ? nullptr : new (std::nothrow) char[length + 1]);
    if (!working)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate memory for working string.");
    for (unsigned long i = 0; i < length; ++i)
        working[i] = name_character(rand() & 31);
    working[length] = '\0';
    try {
        name = new std::string(working.get(), length);
    } catch (const std::bad_alloc &) {
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new string.");
    }
}

QXRandomString::~QXRandomString() noexcept(false)
{
    delete name;
}

const char *QXRandomString::c_str() const
{
    return name ? name->c_str() : nullptr;
}

std::string *QXRandomString::string() const
{
    return name;
}

} // namespace QXRandom
