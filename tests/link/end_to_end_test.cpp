// The whole script of expressions crosses every kind of link and comes back
// equal: put and got with the matching calls, read again from marks taken
// along the way, copied to every other kind of link with
// QXTransferExpression, and moved as raw bytes to a link of the same
// features with QXTransferToEndOfLoopbackLink.
#include "script_links.h"

#include "link/velotrix.h"
#include "link/values/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace scripttest;

class EndToEnd : public ScriptTest, public ::testing::WithParamInterface<LinkKind> {};

TEST_P(EndToEnd, EveryExpressionComesBackAndReadsAgainFromMarks)
{
    const std::vector<Item> items = script();
    End e = make(GetParam());
    ASSERT_NE(e.link, nullptr);
    const std::vector<bool> held = put_script(e, items);
    deliver(e);

    std::vector<read_mark *> marks(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
        if (!held[i])
            continue;
        marks[i] = QXCreateMark(e.link);
        ASSERT_NE(marks[i], nullptr) << items[i].name;
        SCOPED_TRACE("get " + items[i].name);
        get_item(e, items[i]);
        ASSERT_EQ(QXError(e.link), 0) << QXErrorMessage(e.link);
    }
    EXPECT_EQ(QXReady(e.link), 0) << "everything was read";

    // Back to marks at the start, in the middle and near the end; from each
    // the rest of the script reads the same again.
    std::vector<size_t> starts;
    for (size_t i = 0; i < items.size(); i += items.size() / 5 + 1)
        starts.push_back(i);
    starts.push_back(items.size() - 1);
    for (size_t start : starts) {
        size_t i = start;
        while (i < items.size() && !held[i])
            ++i;
        if (i == items.size())
            continue;
        SCOPED_TRACE("from the mark before " + items[i].name);
        ASSERT_NE(QXSeekMark(e.link, marks[i], 0), nullptr);
        get_script(e, items, held, i);
        EXPECT_EQ(QXReady(e.link), 0);
    }
    // A mark sought with a count passes over that many expressions.
    std::vector<size_t> held_at;
    for (size_t i = 0; i < items.size(); ++i)
        if (held[i])
            held_at.push_back(i);
    ASSERT_GT(held_at.size(), 3u);
    ASSERT_NE(QXSeekMark(e.link, marks[held_at[0]], 3), nullptr);
    get_script(e, items, held, held_at[3]);

    for (read_mark *m : marks)
        if (m)
            QXDestroyMark(e.link, m);
}

// Copies the script item by item. A destination that a failed copy leaves
// in the middle of a token is read back up to there and replaced by a
// fresh link of its kind.
TEST_P(EndToEnd, ExpressionsTransferToEveryOtherKind)
{
    const std::vector<Item> items = script();
    for (const LinkKind &to : link_kinds()) {
        SCOPED_TRACE(GetParam().name + " to " + to.name);
        End source = make(GetParam());
        ASSERT_NE(source.link, nullptr);
        const std::vector<bool> held = put_script(source, items);
        deliver(source);

        End destination = make(to);
        ASSERT_NE(destination.link, nullptr);
        std::vector<bool> arrived(items.size(), false);
        // Reads what arrived and has not been read yet.
        auto read_arrived = [&] {
            deliver(destination);
            get_script(destination, items, arrived);
            std::fill(arrived.begin(), arrived.end(), false);
        };
        // Reads the rest and closes the destination; after a failed copy
        // the part of it that was written is left unread.
        auto read_back = [&](bool whole) {
            QXClearError(destination.link);
            read_arrived();
            if (whole) {
                EXPECT_EQ(QXReady(destination.link), 0);
            }
            close(destination.link);
        };
        for (size_t i = 0; i < items.size(); ++i) {
            if (!held[i])
                continue;
            SCOPED_TRACE("transfer " + items[i].name);
            const bool may_alter = transfer_may_alter(GetParam().formats, to.formats, items[i].need);
            if (QXTransferExpression(destination.link, source.link) == 1) {
                arrived[i] = !may_alter;
                if (may_alter) {
                    // Only its place in the stream is checked.
                    read_arrived();
                    ASSERT_EQ(QXNewExpression(destination.link), 1) << QXError(destination.link);
                }
                continue;
            }
            // A failed copy: a code stands on one side, the source passes
            // over the rest of the expression.
            ASSERT_TRUE(may_alter) << "source " << QXError(source.link) << ", destination "
                                   << QXError(destination.link);
            EXPECT_TRUE(QXError(source.link) != 0 || QXError(destination.link) != 0);
            QXClearError(source.link);
            ASSERT_EQ(QXNewPacket(source.link), 1) << QXError(source.link);
            read_back(false);
            destination = make(to);
            ASSERT_NE(destination.link, nullptr);
        }
        read_back(true);
        close(source.link);
    }
}

TEST_P(EndToEnd, LoopbackBytesMoveToALinkOfTheSameFeatures)
{
    if (GetParam().made == Made::device)
        GTEST_SKIP() << "the source of a raw move is a link without device";
    const std::vector<Item> items = script();
    End source = make(GetParam());
    End destination = make(GetParam());
    const std::vector<bool> held = put_script(source, items);
    const uint64_t moves = tecounter;
    ASSERT_EQ(QXTransferToEndOfLoopbackLink(destination.link, source.link), 1)
        << QXError(source.link) << " " << QXError(destination.link);
    EXPECT_EQ(tecounter, moves + 1);
    EXPECT_EQ(QXReady(source.link), 0) << "the source is read to its end";
    get_script(destination, items, held);
    EXPECT_EQ(QXReady(destination.link), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, EndToEnd, ::testing::ValuesIn(link_kinds()), kind_name);

} // namespace
