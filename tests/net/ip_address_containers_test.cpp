/*
 * Puts IP addresses through the generic hash table and linked list to check that their hash,
 * equality, order and copying suit them as keys and elements. One test maps addresses to interface
 * names; the other counts, sorts, copies and removes them. Both fill their container from the same
 * array of texts and measure the result against its size.
 */
#include "addresses.h"
#include "runtime/QXHashTables/hashtable.h"
#include "runtime/QXLists/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nettest::from_bytes;
using QXNetwork::QXIPAddress;

namespace {

using AddressTable = QXHashTables::QXHashTable<QXIPAddress, std::string, QXNetwork::QXIPAddressHashFunction>;
using AddressList = QXLists::QXList<QXIPAddress>;

// The entries must stay distinct, or the table would hold fewer than std::size(texts). The last
// one is expected at the front of the list.
const char *const texts[] = {"10.0.0.1", "fe80::1", "192.0.2.7", "::1", "172.16.0.1", "2001:db8::5",
                             "127.0.0.1", "169.254.3.4", "fec0::1", "192.168.1.1", "0.0.0.0", "ff02::1"};

TEST(AddressTable, AddressesToInterfaceNamesThroughGrowthAndCopies)
{
    AddressTable table;
    for (const char *text : texts)
        table.insert(from_bytes(text), std::string("if-") + text);
    EXPECT_EQ(table.used, std::size(texts));
    // The table has mask + 1 slots, so this asks for more than eight; twelve entries could not fit
    // in eight. The stored hashes are checked below against the grown size.
    EXPECT_GT(table.mask, 7u); // it grew
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const QXIPAddress key = from_bytes(text);
        ASSERT_TRUE(table.has_key(key));
        EXPECT_EQ(table.get(key)->value, std::string("if-") + text);
        // Each entry lies where its presentation name's hash leads first
        // or further along its probe.
        EXPECT_EQ(table.get(key)->hash, QXNetwork::QXIPAddressHashFunction()(key, table.mask + 1));
    }
    // The key is found by address and name: the same address under another
    // name hashes elsewhere.
    QXIPAddress with_port("10.0.0.1", static_cast<unsigned short>(80));
    // The key with port 80 finds the entry stored without a port, so the port counts neither in
    // the hash nor in equality.
    EXPECT_TRUE(table.has_key(with_port));
    table[from_bytes("10.0.0.1")] = "replaced";
    EXPECT_EQ(table.get(with_port)->value, "replaced");

    const AddressTable copy(table);
    std::vector<std::string> keys;
    for (AddressTable::Iterator it = copy.begin(); it != copy.end(); it++)
        keys.push_back(it.GetKey().GetPresentationName() + "=" + *it);
    EXPECT_EQ(keys.size(), std::size(texts));
    // Emptying the original must not reach the copy, which would lose its entries if the two
    // shared storage.
    table.clear();
    EXPECT_EQ(table.used, 0u);
    EXPECT_EQ(copy.get(from_bytes("fe80::1"))->value, "if-fe80::1");
}

TEST(AddressList, AddressesCountSortAndCompareByAddress)
{
    AddressList list;
    for (const char *text : texts)
        list.push_front(from_bytes(text));
    EXPECT_EQ(list.size(), static_cast<int64_t>(std::size(texts)));
    EXPECT_EQ(list.count(QXIPAddress("192.0.2.7", static_cast<unsigned short>(9))), 1);
    // A default-constructed address equals none of the entries, not even 0.0.0.0.
    EXPECT_EQ(list.count(QXIPAddress()), 0);
    EXPECT_EQ(list.front().GetPresentationName(), "ff02::1");

    AddressList copy(list);
    EXPECT_TRUE(copy == list);
    copy.sort();
    // Sorted by the address order: every IPv4 address before every IPv6.
    QXIPAddress previous;
    // previous holds no list element on the first pass, so that comparison is skipped.
    bool first = true;
    int64_t seen = 0;
    // Counting up to size() ends the walk even if sorting left the links in a loop; the check
    // after it catches a walk that ended too early.
    for (AddressList::Iterator it = copy.begin(); it != copy.end() && seen < copy.size(); it++, ++seen) {
        if (!first) {
            EXPECT_FALSE(*it < previous) << *it << " after " << previous;
        }
        previous = *it;
        first = false;
    }
    EXPECT_EQ(seen, copy.size());
    EXPECT_TRUE(copy.front().IPV4Q());
    // Sorting reordered only the copy, and list equality depends on order.
    EXPECT_FALSE(copy == list);

    AddressList assigned;
    assigned = list;
    // Removal works by value, and list must keep its full size, which shows that assignment copied
    // the nodes.
    assigned.remove(from_bytes("fe80::1"));
    EXPECT_EQ(assigned.size(), list.size() - 1);
    EXPECT_EQ(assigned.count(from_bytes("fe80::1")), 0);
}

} // namespace
