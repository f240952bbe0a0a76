// A time of seconds and microseconds, as a point (now) or a duration (a
// number of microseconds). Every operation that normalises keeps the
// microseconds below 1000000; nothing goes below zero: a subtraction or a
// decrement that would throws QXTimeException "Negative time values not
// allowed." and leaves the value as it was.
//
// The arithmetic operators change the left operand in place and return it,
// so `a + b` is `a` advanced by `b`. `*` and `/` work on the values as
// double seconds and store the result back as seconds and microseconds,
// both truncated.
#ifndef VELOTRIX_RUNTIME_QXTIMES_TIME_VALUE_H
#define VELOTRIX_RUNTIME_QXTIMES_TIME_VALUE_H

#include "base/qxobject.h"

#include <cstdint>
#include <ostream>

// The comparisons, each ordering by seconds and then microseconds, and the
// arithmetic with a time or a number of microseconds.
#define QXTIMES_COMPARISONS(X) X(==) X(<) X(<=) X(>) X(>=)
#define QXTIMES_ARITHMETIC(X) X(+) X(-) X(*) X(/)

namespace QXTimes {

class QXTime : public QXMemoryAllocator::QXObject {
public:
    // Now; QXOSAPIException "Gettimeofday error." when the clock fails.
    QXTime();
    // seconds = microseconds / 1000000, microseconds the rest.
    explicit QXTime(unsigned long microseconds);
    QXTime(const QXTime &other) = default;
    QXTime &operator=(const QXTime &other) = default;
    ~QXTime() noexcept(false) override;

    void UpdateToNow();
    uint64_t GetSeconds() const;
    uint64_t GetMicroseconds() const;
    // seconds x 1000000 + microseconds.
    uint64_t GetAsMicroseconds() const;

#define QXTIMES_DECLARE_COMPARISON(op)                 \
    bool operator op(const QXTime &other) const;       \
    bool operator op(unsigned long microseconds) const;
    QXTIMES_COMPARISONS(QXTIMES_DECLARE_COMPARISON)
#undef QXTIMES_DECLARE_COMPARISON

#define QXTIMES_DECLARE_ARITHMETIC(op)            \
    QXTime &operator op(const QXTime &other);     \
    QXTime &operator op(unsigned long microseconds);
    QXTIMES_ARITHMETIC(QXTIMES_DECLARE_ARITHMETIC)
#undef QXTIMES_DECLARE_ARITHMETIC

    // One microsecond up or down.
    QXTime &operator++();
    QXTime &operator--();

    // "seconds:microseconds " in decimal, with the trailing blank.
    void PrintTime(std::ostream &stream) const;

    uint64_t seconds;
    uint64_t microseconds; // below 1000000

private:
    // The value becomes x seconds, truncated to whole microseconds.
    void set_seconds(double x);
    double as_seconds() const;
};

std::ostream &operator<<(std::ostream &stream, const QXTime &time);

} // namespace QXTimes

#endif
