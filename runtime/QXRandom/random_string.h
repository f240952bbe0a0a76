// A random name of a given length for an unnamed synchronisation object.
// Each character comes from one call of rand(): r = rand() & 31 picks, in
// order of r, one of the digits 2 to 9, the letters a to k, m, n and p to z
// (never 0, 1, l or o, which read alike).
#ifndef VELOTRIX_RUNTIME_QXRANDOM_RANDOM_STRING_H
#define VELOTRIX_RUNTIME_QXRANDOM_RANDOM_STRING_H

#include "runtime/QXRandom/random_object.h"

#include <string>

namespace QXRandom {

class QXRandomString : public QXRandomObject {
public:
    // Exactly `length` characters (0 gives the empty name). The characters
    // are built in a working buffer; QXOutOfMemoryException "Unable to
    // allocate memory for working string." when it cannot be made, "Unable
    // to allocate new string." when the string cannot.
    explicit QXRandomString(unsigned long length);
    QXRandomString(const QXRandomString &) = delete;
    QXRandomString &operator=(const QXRandomString &) = delete;
    ~QXRandomString() noexcept(false) override;

    // The name's characters; null when there is no name.
    virtual const char *c_str() const;
    // The name itself.
    virtual std::string *string() const;

    std::string *name; // owned
};

} // namespace QXRandom

#endif
