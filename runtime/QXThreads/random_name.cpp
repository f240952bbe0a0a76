/*
 * Answers a copy of the drawn text, because the object that produced it is destroyed when the
 * function returns.
 */
#include "runtime/QXThreads/random_name.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXRandom/random_string.h"

#include <memory>

namespace QXThreads {

std::string RandomName(std::size_t length, char const *failure)
{
    std::unique_ptr<QXRandom::QXRandomString> drawn(new QXRandom::QXRandomString(length));
    if (!drawn)
        throw QXExceptions::QXOutOfMemoryException(failure);
    return *drawn->string();
}

} // namespace QXThreads
