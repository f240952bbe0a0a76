// Addresses for the tests, built from the bytes of a numeric text (no
// resolver involved).
#ifndef VELOTRIX_TESTS_NET_ADDRESSES_H
#define VELOTRIX_TESTS_NET_ADDRESSES_H

#include "net/ip_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace nettest {

// An IPv4 text gives the 4-byte form, any other the 16-byte form.
inline QXNetwork::QXIPAddress from_bytes(const char *text)
{
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, text, bytes) == 1)
        return QXNetwork::QXIPAddress(4, bytes);
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
    return QXNetwork::QXIPAddress(16, bytes);
}

// The address without its presentation name.
inline QXNetwork::QXIPAddress unnamed(const char *text)
{
    QXNetwork::QXIPAddress address = from_bytes(text);
    address.presentation_name.reset();
    return address;
}

} // namespace nettest

#endif
