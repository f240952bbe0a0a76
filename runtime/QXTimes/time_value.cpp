/*
 * Stores a time as whole seconds plus a remainder of microseconds. Additions, subtractions and
 * single steps work on the two integers and carry or borrow a second, while multiplication and
 * division go through as_seconds and set_seconds as doubles. Each operator taking a plain number
 * first turns it into a QXTime, so the rules live in the QXTime overloads. What would fall below
 * zero, and a division by zero, ends in throw_negative before either field changes.
 */
#include "runtime/QXTimes/time_value.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXTimes/exceptions.h"

#include <cerrno>
#include <charconv>
#include <sys/time.h>

namespace QXTimes {

namespace {

constexpr uint64_t PerSecond = 1000000;

void throw_negative()
{
    throw QXTimeException("Negative time values not allowed.");
}

} // namespace

QXTime::QXTime() : seconds(0), microseconds(0)
{
    UpdateToNow();
}

QXTime::QXTime(unsigned long us) : seconds(us / PerSecond), microseconds(us % PerSecond) {}

QXTime::~QXTime() noexcept(false) {}

// Both fields are written after the check, so a failed clock read leaves the earlier value in
// place.
void QXTime::UpdateToNow()
{
    timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        throw QXExceptions::QXOSAPIException("Gettimeofday error.", static_cast<uint32_t>(errno));
    seconds = static_cast<uint64_t>(now.tv_sec);
    microseconds = static_cast<uint64_t>(now.tv_usec);
}

uint64_t QXTime::GetSeconds() const
{
    return seconds;
}

uint64_t QXTime::GetMicroseconds() const
{
    return microseconds;
}

uint64_t QXTime::GetAsMicroseconds() const
{
    return seconds * PerSecond + microseconds;
}

// ---- comparisons: by seconds, then microseconds

#define QXTIMES_DEFINE_COMPARISON(op)                                                                     \
    bool QXTime::operator op(const QXTime &other) const                                                   \
    {                                                                                                     \
        return seconds != other.seconds ? seconds op other.seconds : microseconds op other.microseconds; \
    }                                                                                                     \
    bool QXTime::operator op(unsigned long us) const { return *this op QXTime(us); }
// Differing seconds decide alone: 1:999999 is less than 2:0 although its microseconds are larger.
QXTIMES_COMPARISONS(QXTIMES_DEFINE_COMPARISON)
#undef QXTIMES_DEFINE_COMPARISON

// ---- arithmetic

QXTime &QXTime::operator+(const QXTime &other)
{
    // With both operands below a second's worth of microseconds, carry is 0 or 1: 700000 + 600000
    // gives 1300000, so 300000 stays and one second is carried.
    const uint64_t t = microseconds + other.microseconds;
    const uint64_t carry = t / PerSecond;
    microseconds = t - carry * PerSecond;
    seconds = seconds + other.seconds + carry;
    return *this;
}

QXTime &QXTime::operator-(const QXTime &other)
{
    // Tested before any change, which keeps the value on a throw and also covers the borrow below:
    // if the microseconds are the smaller ones here, the seconds must be strictly greater, so
    // --seconds cannot wrap.
    if (*this < other)
        throw_negative();
    seconds -= other.seconds;
    if (microseconds >= other.microseconds) {
        microseconds -= other.microseconds;
    } else {
        // Borrows a second, adding before subtracting because the fields are unsigned: 3:200000 -
        // 1:500000 gives 1:700000.
        microseconds = microseconds + PerSecond - other.microseconds;
        --seconds;
    }
    return *this;
}

QXTime &QXTime::operator*(const QXTime &other)
{
    set_seconds(as_seconds() * other.as_seconds());
    return *this;
}

// A quotient by zero is no time at all: it is refused like a negative one.
QXTime &QXTime::operator/(const QXTime &other)
{
    if (other.seconds == 0 && other.microseconds == 0)
        throw_negative();
    set_seconds(as_seconds() / other.as_seconds());
    return *this;
}

#define QXTIMES_DEFINE_ARITHMETIC(op) \
    QXTime &QXTime::operator op(unsigned long us) { return *this op QXTime(us); }
QXTIMES_ARITHMETIC(QXTIMES_DEFINE_ARITHMETIC)
#undef QXTIMES_DEFINE_ARITHMETIC

QXTime &QXTime::operator++()
{
    if (++microseconds == PerSecond) {
        microseconds = 0;
        ++seconds;
    }
    return *this;
}

QXTime &QXTime::operator--()
{
    if (microseconds > 0) {
        --microseconds;
    } else if (seconds > 0) {
        --seconds;
        microseconds = PerSecond - 1;
    } else {
        throw_negative();
    }
    return *this;
}

double QXTime::as_seconds() const
{
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
}

void QXTime::set_seconds(double x)
{
    // The cast drops the fraction, which the next line scales: 2.5 becomes 2 and 500000.
    seconds = static_cast<uint64_t>(x);
    microseconds = static_cast<uint64_t>((x - static_cast<double>(seconds)) * 1000000.0);
}

// ---- text

// Decimal whatever the stream's base.
void QXTime::PrintTime(std::ostream &stream) const
{
    // to_chars writes no terminator, so the length comes from the returned end pointer. The
    // microseconds get no leading zeros: 3 seconds and 5 microseconds print as "3:5 ".
    char number[20]; // the digits of any 64-bit number
    stream.write(number, std::to_chars(number, number + sizeof number, seconds).ptr - number);
    stream.put(':');
    stream.write(number, std::to_chars(number, number + sizeof number, microseconds).ptr - number);
    stream.put(' ');
}

std::ostream &operator<<(std::ostream &stream, const QXTime &time)
{
    time.PrintTime(stream);
    return stream;
}

} // namespace QXTimes
