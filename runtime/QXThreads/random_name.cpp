#include "runtime/QXThreads/random_name.h"

#include "base/qxobject.h"
#include "runtime/QXExceptions/exceptions.h"

#include <cstdlib>

namespace QXThreads {

namespace {

char NameCharacter(int r)
{
    if (r <= 7)
        return static_cast<char>(r + 50); // 2 to 9
    if (r <= 18)
        return static_cast<char>(r + 89); // a to k
    if (r <= 20)
        return static_cast<char>(r + 90); // m and n
    return static_cast<char>(r + 91);     // p to z
}

} // namespace

std::string RandomName(std::size_t length, char const *failure)
{
    auto *buffer = static_cast<char *>(QXMemoryAllocator::QXObject::alloc(length + 1));
    if (!buffer)
        throw QXExceptions::QXOutOfMemoryException(failure);
    for (std::size_t i = 0; i < length; i++)
        buffer[i] = NameCharacter(std::rand() & 31);
    buffer[length] = '\0';
    std::string name;
    try {
        name.assign(buffer, length);
    } catch (...) {
        QXMemoryAllocator::QXObject::dealloc(buffer);
        throw;
    }
    QXMemoryAllocator::QXObject::dealloc(buffer);
    return name;
}

bool DigitsOnlyQ(std::string const &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace QXThreads
