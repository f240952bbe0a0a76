// Damaged input: the bytes of the whole expression script, as each kind of
// link writes them, with one bit flipped or cut short at a position, are
// fed to a fresh link without device and walked by a reader driven by the
// token types it meets. Every call answers success or an error code; the
// walk ends within a bounded number of calls; nothing leaks.
#include "array_fixture.h"
#include "script_links.h"

#include "link/velotrix.h"
#include "link/tokens/token_format.h"
#include "support/alloc.h"
#include "support/devices_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace scripttest;

int64_t alerts = 0;
int count_alert(environment_record *, const char *message)
{
    if (message)
        ++alerts;
    return 1;
}
int permit(environment_record *, int) { return 1; }

// Calls one replay may make; a walk that needs more is a hang.
constexpr int64_t kCallLimit = 20000;
// Positions tried per stream beyond the first bytes, which are all tried.
constexpr size_t kSampledPositions = 160;
constexpr size_t kLeadingPositions = 48;

class BitFlip : public ScriptTest, public ::testing::WithParamInterface<LinkKind> {
protected:
    void SetUp() override
    {
        testsupport::reset_alloc();
        env = testsupport::begin_devices_off(parameters, testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(env, nullptr);
        ASSERT_TRUE(QXSetDialogFunction(env, QXDIALOG_REQUEST_TO_INTERACT, QXRequestToInteractCast(permit)));
        ASSERT_TRUE(QXSetDialogFunction(env, QXDIALOG_ALERT, QXAlertCast(count_alert)));
    }
    void TearDown() override
    {
        ScriptTest::TearDown();
        EXPECT_EQ(testsupport::alloc_stats().live.load(), 0) << "everything the environment took is given back";
    }

    // The walker's state: calls made so far and the sink link that
    // transfers copy into (remade when a failed copy leaves it in the
    // middle of a token).
    struct Walk {
        link_record *link;
        link_record *sink;
        int64_t calls = 0;
        int64_t step = 0;
    };

    // After a failed call: clear the word and skip to the next packet;
    // false when nothing is left to read (or the word cannot be cleared).
    static bool recover(Walk &w)
    {
        ++w.calls;
        if (!QXClearError(w.link))
            return false;
        if (QXReady(w.link) <= 0)
            return false;
        ++w.calls;
        if (!QXNewPacket(w.link)) {
            QXClearError(w.link);
            return QXReady(w.link) > 0;
        }
        return true;
    }

    void transfer(Walk &w, bool &ok)
    {
        ok = QXTransferExpression(w.sink, w.link) == 1;
        if (!ok || QXError(w.sink) != 0) {
            close(w.sink);
            w.sink = loopback();
        } else {
            QXResetToEnd(w.sink);
        }
    }

    // Reads the link to its end or to an error it cannot get past, one
    // token at a time in a loop. Answers the calls made.
    int64_t walk(link_record *link)
    {
        Walk w{link, loopback()};
        while (w.calls < kCallLimit) {
            const int64_t step = w.step++;
            ++w.calls;
            const int raw = QXGetRawType(link);
            const int type = raw ? QXGetType(link) : 0;
            bool ok = raw != 0;
            if (ok) {
                const int pick = static_cast<int>(step % 4);
                switch (type) {
                case 34:
                case 35: {
                    if (pick == 0) {
                        const unsigned char *t = nullptr;
                        int n = 0, c = 0;
                        ok = QXGetUTF8String(link, &t, &n, &c) == 1;
                        if (ok)
                            QXReleaseUTF8String(link, t, n);
                    } else if (pick == 1) {
                        const char *t = nullptr;
                        ok = QXGetString(link, &t) == 1;
                        if (ok)
                            QXReleaseString(link, t);
                    } else if (pick == 2) {
                        transfer(w, ok);
                    } else {
                        QXTestPoint2(link);
                        ok = QXError(link) == 0;
                    }
                    break;
                }
                case 42:
                case 43: {
                    if (pick == 0) {
                        double d = 0;
                        ok = QXGetDouble(link, &d) == 1;
                    } else if (pick == 1) {
                        int64_t v = 0;
                        ok = QXGetInteger64(link, &v) == 1;
                    } else if (pick == 2) {
                        const char *t = nullptr;
                        ok = QXGetString(link, &t) == 1;
                        if (ok)
                            QXReleaseString(link, t);
                    } else {
                        transfer(w, ok);
                    }
                    break;
                }
                case 70: {
                    if (pick == 0) {
                        // Whole, as an array of doubles (a function of
                        // other arguments is refused).
                        ok = arraytest::read_array(link, 0xF6).code == 0;
                    } else if (pick == 2) {
                        transfer(w, ok);
                    } else if (pick == 3) {
                        QXTestPoint2(link);
                        ok = QXError(link) == 0;
                    } else {
                        // Through the argument count (an array token as
                        // function tokens): the head and the arguments are
                        // walked as the tokens that follow.
                        int count = 0;
                        ok = QXGetArgCount(link, &count) == 1;
                    }
                    break;
                }
                default: {
                    if (qxtk_is_user_type(raw) && pick < 2) {
                        unsigned char buffer[64];
                        int got = 0, left = 0;
                        ok = QXBytesToGet(link, &left) == 1;
                        while (ok && left > 0 && w.calls < kCallLimit) {
                            ++w.calls;
                            ok = QXGetRawData(link, buffer, sizeof buffer, &got) == 1 && QXBytesToGet(link, &left) == 1;
                        }
                    } else {
                        ok = QXNewExpression(link) == 1;
                    }
                    break;
                }
                }
                ++w.calls;
            }
            if (!ok && !recover(w))
                break;
        }
        close(w.sink);
        return w.calls;
    }

    // Feeds the bytes to a fresh link of the features and walks it.
    void replay(const std::string &features, const bytes &stream, const std::string &what)
    {
        link_record *fresh = loopback(features);
        ASSERT_NE(fresh, nullptr);
        feed(fresh, stream);
        const int64_t calls = walk(fresh);
        EXPECT_LT(calls, kCallLimit) << what << ": the walk did not end";
        close(fresh);
    }
};

TEST_P(BitFlip, DamagedStreamsAreWalkedToTheirEnd)
{
    const std::vector<Item> items = script();
    End e = make(GetParam());
    ASSERT_NE(e.link, nullptr);
    put_script(e, items);
    const bytes stream = pending(e);
    ASSERT_GT(stream.size(), kLeadingPositions);
    char features[512];
    ASSERT_EQ(QXFeatureString(e.link, features, sizeof features), 0);
    close(e.link);

    // The undamaged stream walks to its end first.
    replay(features, stream, "undamaged");

    std::vector<size_t> positions;
    for (size_t p = 0; p < kLeadingPositions; ++p)
        positions.push_back(p);
    const size_t stride = std::max<size_t>(1, (stream.size() - kLeadingPositions) / kSampledPositions);
    // A stride that is not a multiple of small token sizes, so that the
    // samples fall on every kind of byte.
    for (size_t p = kLeadingPositions + stride / 2; p < stream.size(); p += stride | 1)
        positions.push_back(p);
    positions.push_back(stream.size() - 1);

    alerts = 0;
    for (size_t p : positions) {
        for (int bit = 0; bit < 8; ++bit) {
            bytes damaged = stream;
            damaged[p] = static_cast<uint8_t>(damaged[p] ^ (1u << bit));
            replay(features, damaged, "bit " + std::to_string(bit) + " of byte " + std::to_string(p));
            if (HasFatalFailure())
                return;
        }
        replay(features, bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(p)),
               "cut at " + std::to_string(p));
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(alerts, 0) << "test points showed expressions";
}

INSTANTIATE_TEST_SUITE_P(Links, BitFlip, ::testing::ValuesIn(link_kinds()), kind_name);

} // namespace
