/*
 * Drives the exchange of opening lines that activates a link, against scripted devices whose input
 * is the peer's half and whose recorded writes are this end's half, and against links without a
 * device that read back their own bytes. The main fixture holds one environment with its devices
 * off and makes links on it. A test fills a device's input before it connects, then checks the
 * error word, the agreed features on the write stream and the bytes left unread, and closes its
 * links before the environment ends. Further tests call the feature-line helpers directly, without
 * a link.
 */
#include "link/session/greeting.h"

#include "base/bitset.h"
#include "link/session/close.h"
#include "link/env/environment.h"
#include "link/session/features.h"
#include "link/bytes/link_stream.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/tokens/streams.h"

#include "support/alloc.h"
#include "support/devices_off.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using testsupport::alloc_stats;
using testsupport::FakeDevice;

namespace {

// Starts with the newline that ends the version number before it, so "Velo Trix 4" and this string
// join without a separator.
const std::string kVersion2Line = "\n-libraryid '!&*' -decoders 0\n";
// Holds spaces and a comma, so it has to be quoted wherever it stands in a line.
const char kTextId[] = "Feb 23 2011, 18:22:53";

std::string list_of(const uint64_t *set)
{
    char buffer[QXFEATURE_LIST_SIZE];
    bitset_to_list(set, buffer, sizeof buffer);
    return buffer;
}

// Two 64-bit words hold the numbers 0 to 127. A larger number would be written past the end of the
// vector.
std::vector<uint64_t> set_of(std::initializer_list<int> numbers)
{
    std::vector<uint64_t> set(2, 0);
    for (int n : numbers)
        QXBS__SET(n, set.data());
    return set;
}

// The result 0 means that the whole string fitted; otherwise QXFeatureString returns a count of
// missing bytes, or -1 when the link has no features yet.
std::string feature_string(link_record *link)
{
    char buffer[512];
    EXPECT_EQ(QXFeatureString(link, buffer, sizeof buffer), 0);
    return buffer;
}

// The features hang on the write stream, which is null until a link is activated and after a
// failed greeting, so call this on connected links only.
const features_record &features_of(link_record *link) { return *ws__features(link->write_stream); }

// An environment with devices off; its coder gives the template its
// encodings and the environment its text id.
class Greeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
        // 0xFE has bits 1 to 7 set and bit 0 clear, which is why the expected lines name the
        // formats 1,2,3,4,5,6,7.
        ASSERT_EQ(env->features.encodings[0], 0xFEu) << "text encodings 1..7";
        ASSERT_STREQ(env->text_id, kTextId);
    }
    void TearDown() override
    {
        // The link layer frees itself through its pool: the environment's
        // own pair again (the links are closed by then).
        init_mempool(&env->core->pool, env->allocate, env->release);
        QXEnd(env);
    }
    // What the link layer allocates (links, buffers, streams, copies) goes
    // through the counting allocator from here on; the environment's other
    // threads keep theirs.
    void count_link_allocations()
    {
        // The counters are reset before the pool is switched, so a test can take its baseline of
        // live blocks right after this call.
        testsupport::reset_alloc();
        init_mempool(&env->core->pool, testsupport::test_allocate, testsupport::test_release);
    }
    // Without a device the link gets neither context nor function and will greet itself. The error
    // starts at -7, so the 0 checked below must have been written by QXCreate0. The link comes
    // back unconnected, and the caller has to close it.
    link_record *make(FakeDevice *device = nullptr)
    {
        int64_t error = -7;
        link_record *link =
            QXCreate0(env, device ? device->context() : nullptr, device ? device->function() : nullptr, &error);
        EXPECT_NE(link, nullptr);
        EXPECT_EQ(error, 0);
        return link;
    }
    // Built from the environment's own sets, so it follows them when the library learns a new type
    // or encoding.
    std::string version3_line() const
    {
        return "-numericsid boxer -tokens " + list_of(env->features.machine_types) + " -textid '" + kTextId +
               "' -formats " + list_of(env->features.encodings) + "\n";
    }
    // What this library sends at version 4 with an empty environment id.
    std::string own_greeting() const { return "Velo Trix 4" + kVersion2Line + version3_line() + "-envid ''\n"; }

    QXParameters parameters;
    environment_record *env = nullptr;
    // A deque, because emplace_back leaves the existing elements where they are. Links keep a
    // device's context and the tests keep references, and both would dangle if a vector grew.
    std::deque<FakeDevice> devices;
};

TEST_F(Greeting, TheDefaultStreamPieceByPiece)
{
    EXPECT_EQ(list_of(env->features.machine_types), "33,98,100,102,116,118,120");
    FakeDevice &device = devices.emplace_back();
    device.input = own_greeting(); // a peer just like this end
    link_record *link = make(&device);
    ASSERT_EQ(QXConnect(link), 1);
    EXPECT_EQ(QXError(link), 0);
    const std::vector<std::string> pieces = {
        "Velo Trix",
        " 4",
        kVersion2Line,
        "-numericsid boxer -tokens 33,98,100,102,116,118,120 -textid 'Feb 23 2011, 18:22:53' -formats "
        "1,2,3,4,5,6,7\n",
        "-envid ''\n",
    };
    EXPECT_EQ(device.writes, pieces) << "one write per piece";
    // The pieces are 9, 2, 30, 107 and 10 bytes long, together 158.
    EXPECT_EQ(device.written.size(), 158u);
    // After making (its yield function cleared) the connect came first,
    // then the first window.
    const std::vector<uint64_t> first = {QXDEVICE_SET_YIELDER, QXDEVICE_CONNECT, QXDEVICE_WRITE_WINDOW,
                                         QXDEVICE_WRITE};
    // Only the first four calls are compared. The yielder call was already made by QXCreate0,
    // before the connect.
    std::vector<uint64_t> selectors = device.selectors();
    selectors.resize(first.size());
    EXPECT_EQ(selectors, first);
    EXPECT_EQ(link->device->written, 1) << "greeting bytes are not counted";
    // 458752 is 0x70000, the word used when the peer's version-3 line names no decoders. The
    // "-decoders 0" of the version-2 line does not change it.
    EXPECT_EQ(feature_string(link), "VeloTrix 4 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 "
                                    "-decoders 458752");
    EXPECT_EQ(QXConnect(link), 1) << "a connected link stays connected";
    QXClose(link);
}

// What this link writes goes into its own queue and is read back from there, so both halves of the
// exchange come from the same environment and nothing may be lost in the agreement.
TEST_F(Greeting, ALinkWithoutDeviceGreetsItself)
{
    QXSetEnvIDString(env, "it's me");
    link_record *link = make();
    EXPECT_EQ(QXFeatureString(link, nullptr, 0), -1) << "no features before activation";
    // A fresh link carries error 10, and clearing that error means trying to connect.
    ASSERT_EQ(QXClearError(link), 1) << "clearing 10 connects";
    EXPECT_EQ(QXError(link), 0);
    const features_record &f = features_of(link);
    EXPECT_EQ(f.version[0], 4);
    EXPECT_EQ(f.version[1], 4);
    EXPECT_EQ(f.feature_word, 0x70000u);
    EXPECT_STREQ(f.numerics_id, "boxer");
    // 16 bytes cover both 64-bit words of the set.
    EXPECT_EQ(std::memcmp(f.machine_types, env->features.machine_types, 16), 0) << "same numerics: all accepted";
    EXPECT_EQ(std::memcmp(f.encodings, env->features.encodings, 16), 0);
    EXPECT_EQ(f.dispatch, env->features.dispatch);
    EXPECT_EQ(ws__remote_env_descriptor(link->write_stream), env->local_row);
    const char *id = nullptr;
    ASSERT_EQ(QXGetLinkedEnvIDString(link, &id), 1);
    EXPECT_STREQ(id, "it's me");
    // The string is handed back through the link it came from, so this has to happen before the
    // link is closed.
    QXReleaseEnvIDString(link, id);
    EXPECT_TRUE(rs__ok(&link->read_stream));
    EXPECT_EQ(qxs__isempty(link->device, link->queues.bottom), 1) << "every greeting byte was read back";
    EXPECT_EQ(link->device->size, QXLINK_OWN_BUFFER_SIZE);
    QXClose(link);
}

TEST_F(Greeting, TheLongestEnvironmentIdCrossesWhole)
{
    // 255 characters that all need a backslash once quoted: the version-4
    // line is longer than the other lines may be.
    std::string id;
    // An even length adds a double quote and an odd one a single quote, until there are 255
    // characters. With a backslash each they take 510 bytes, and the option name, space, outer
    // quotes and newline bring the line to 520.
    while (id.size() < 255)
        id += id.size() % 2 ? "'" : "\"";
    ASSERT_EQ(QXSetEnvIDString(env, id.c_str()), 1);
    link_record *link = make(); // greets itself: what it writes comes back
    ASSERT_EQ(QXConnect(link), 1);
    EXPECT_EQ(std::string(link->peer_env_id), id);
    QXClose(link);
}

TEST_F(Greeting, PeersOfEveryVersionAndStyle)
{
    // 68 is missing from the local types 33,98,100,102,116,118,120, so 33 and 100 remain. The
    // formats 1, 2 and 5 are all local and stay.
    const std::string line3 = "-numericsid boxer -tokens 33,100,68 -textid other -formats 1,2,5\n";
    const std::string huge(300, 'x');
    struct Case {
        const char *what;
        std::string input;
        // Grows with the agreed version, which is the lower of the two ends: the greeting word and
        // the number make 2, and versions 2, 3 and 4 add one line each. A peer at 9 is met at 4
        // and gets 5 pieces.
        size_t pieces; // written by this end
        int64_t version;
        uint64_t word;
        std::vector<uint64_t> types;
        std::vector<uint64_t> encodings;
        const char *peer_id;
        // The greeting must not swallow what follows it, since those bytes already belong to the
        // link's data.
        const char *left; // bytes still unread after the greeting
    };
    // A line without formats gives format 1, while empty formats, or a peer too old to name them,
    // give 7. With the coder's own text id, 3,9,7 still loses 9, which is not among the local
    // formats. In the last case the byte after the version number is '-' and not a newline: that
    // one byte is used up, the rest of the line stays unread, and the link connects with bare
    // defaults.
    const Case cases[] = {
        {"version 1", "Velo Trix 1", 2, 1, 0, set_of({}), set_of({7}), "", ""},
        {"version 2", "Velo Trix 2" + kVersion2Line, 3, 2, 0x70000, set_of({}), set_of({7}), "", ""},
        {"version 3", "Velo Trix 3" + kVersion2Line + line3, 4, 3, 0x70000, set_of({33, 100}), set_of({1, 2, 5}),
         "", ""},
        {"version 4", "Velo Trix 4" + kVersion2Line + line3 + "-envid 'the peer'\nrest", 5, 4, 0x70000,
         set_of({33, 100}), set_of({1, 2, 5}), "the peer", "rest"},
        {"a later version is met at 4", "Velo Trix 9" + kVersion2Line + line3 + "-envid p\n", 5, 4, 0x70000,
         set_of({33, 100}), set_of({1, 2, 5}), "p", ""},
        {"second style, version 3", "VeloTrix\t3\n" + line3, 4, 3, 0x70000, set_of({33, 100}), set_of({1, 2, 5}), "",
         ""},
        {"second style, version 2 reads no line", "VeloTrix 2\nXYZ", 3, 2, 0, set_of({}), set_of({7}), "", "XYZ"},
        {"second style, a version that saturates",
         "VeloTrix 99999999999999999999999\n" + line3 + "-envid q\n", 5, 4, 0x70000, set_of({33, 100}),
         set_of({1, 2, 5}), "q", ""},
        {"no formats named: escaped text", "Velo Trix 3" + kVersion2Line + "-numericsid boxer -tokens 33\n", 4, 3,
         0x70000, set_of({33}), set_of({1}), "", ""},
        {"empty formats: old strings", "Velo Trix 3" + kVersion2Line + "-tokens '' -formats ''\n", 4, 3, 0x70000,
         set_of({}), set_of({7}), "", ""},
        {"decoders named", "Velo Trix 3" + kVersion2Line + "-decoders 65536 -formats 2\n", 4, 3, 0x10000, set_of({}),
         set_of({2}), "", ""},
        {"numbers out of range are passed over",
         "Velo Trix 3" + kVersion2Line + "-numericsid boxer -tokens 33,200,-5,abc,100,128 -formats 1,300,x,2\n", 4,
         3, 0x70000, set_of({33, 100}), set_of({1, 2}), "", ""},
        {"the coder's own text id accepts every format",
         "Velo Trix 3" + kVersion2Line + "-textid '" + std::string(kTextId) + "' -formats 3,9,7\n", 4, 3, 0x70000,
         set_of({}), set_of({3, 7}), "", ""},
        {"a version-3 peer without its version-2 line", "Velo Trix 3" + line3, 4, 3, 0, set_of({}), set_of({7}), "",
         line3.c_str() + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice &device = devices.emplace_back();
        device.input = c.input;
        link_record *link = make(&device);
        ASSERT_EQ(QXConnect(link), 1);
        EXPECT_EQ(QXError(link), 0);
        EXPECT_EQ(device.writes.size(), c.pieces);
        const features_record &f = features_of(link);
        EXPECT_EQ(f.version[0], c.version);
        EXPECT_EQ(f.version[1], c.version);
        EXPECT_EQ(f.feature_word, c.word);
        EXPECT_EQ(list_of(f.machine_types), list_of(c.types.data()));
        EXPECT_EQ(list_of(f.encodings), list_of(c.encodings.data()));
        EXPECT_STREQ(link->peer_env_id, c.peer_id);
        std::string left;
        // Drains what the link has already taken from the device; a value below 0 means the queue
        // is empty.
        for (int b; (b = qxqueue_getc(link->queues.bottom)) >= 0;)
            left += static_cast<char>(b);
        // Queued bytes come first because they were read from the device earlier than those still
        // in its input.
        EXPECT_EQ(left + device.input, c.left);
        QXClose(link);
    }
}

// A greeting that cannot be read sets error 1, which is final: the stream has lost its place and
// no later call may start over. Each case must also leave no half-made state behind, neither a
// write stream nor a peer id.
TEST_F(Greeting, ABadPeerFailsTheLinkForGood)
{
    const std::string start = "Velo Trix 4" + kVersion2Line;
    const std::string line3 = "-numericsid boxer -tokens 33\n";
    const std::string huge(300, 'x');
    struct Case {
        const char *what;
        std::string input;
    };
    // The cases stop at successive stages: the greeting word, the number, the version-3 line and
    // the version-4 line. Some end too early and others run too long, such as an id of 300
    // characters where 255 is the limit.
    const Case cases[] = {
        {"garbage", "Hello you and more"},
        {"a short greeting word", "Velo"},
        {"the ninth byte of the second style", "VeloTrix?3\n"},
        {"no version", "Velo Trix"},
        {"a second-style version without end", "VeloTrix 3"},
        {"a second-style version too long", "VeloTrix " + std::string(600, '4') + "\n"},
        {"a version-3 line that does not end", start + "-numericsid boxer"},
        {"a version-3 line too long", start + "-tokens " + std::string(520, '1') + "\n"},
        {"a numerics id too long", start + "-numericsid " + huge + "\n-envid x\n"},
        {"an environment id too long", start + line3 + "-envid " + huge + "\n"},
        {"no version-4 line", start + line3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice &device = devices.emplace_back();
        device.input = c.input;
        link_record *link = make(&device);
        EXPECT_EQ(QXConnect(link), 0);
        EXPECT_EQ(QXError(link), 1);
        EXPECT_EQ(link->write_stream, nullptr);
        EXPECT_STREQ(link->peer_env_id, "");
        EXPECT_EQ(QXClearError(link), 0) << "error 1 stays";
        // Counted before the second connect, so the check below shows that the device is not even
        // asked again.
        const size_t calls = device.calls.size();
        EXPECT_EQ(QXConnect(link), 0);
        EXPECT_EQ(device.calls.size(), calls) << "no second try";
        QXClose(link);
    }
}

// Answers 25 and 41 leave error 10 when they come from the connect or the first window, before a
// greeting byte is out, so the next call may start afresh. The same 25 from a write is final,
// because part of the greeting may already have been sent.
TEST_F(Greeting, ConnectAnswersDecideWhetherToTryAgain)
{
    struct Case {
        uint64_t selector;
        int64_t answer;
        int64_t error;
    };
    const Case cases[] = {
        {QXDEVICE_CONNECT, 25, 10},     {QXDEVICE_CONNECT, 41, 10},      {QXDEVICE_CONNECT, 7, 1},
        {QXDEVICE_WRITE_WINDOW, 41, 10}, {QXDEVICE_WRITE_WINDOW, 25, 10}, {QXDEVICE_WRITE_WINDOW, 11, 1},
        {QXDEVICE_WRITE, 25, 1}, // a flush stopped inside the greeting fails it
        {QXDEVICE_READ, 11, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.selector << " answering " << c.answer);
        FakeDevice &device = devices.emplace_back();
        device.input = own_greeting();
        // The scripted answer is used once. The second connect gets the device's normal reply and
        // succeeds.
        device.answer(c.selector, c.answer);
        link_record *link = make(&device);
        EXPECT_EQ(QXConnect(link), 0);
        EXPECT_EQ(QXError(link), c.error);
        if (c.error == 10) {
            EXPECT_EQ(link->write_stream, nullptr);
            EXPECT_EQ(QXConnect(link), 1) << "the next call tries again";
            // A retry begins again with the device's connect call, not in the middle of the
            // exchange.
            EXPECT_EQ(device.count(QXDEVICE_CONNECT), 2);
            EXPECT_EQ(QXError(link), 0);
        }
        QXClose(link);
    }
}

TEST_F(Greeting, AnUnconnectedLinkIsActivatedByClearError)
{
    FakeDevice &device = devices.emplace_back();
    device.answer(QXDEVICE_CONNECT, 41);
    device.input = own_greeting();
    link_record *link = make(&device);
    // The connect attempt inside fails with 41, so the error goes back to 10 and the clear reports
    // 0. The second clear tries again and gets through.
    EXPECT_EQ(QXClearError(link), 0);
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(QXClearError(link), 1);
    EXPECT_EQ(QXError(link), 0);
    QXClose(link);
}

TEST_F(Greeting, LoopbackLinksUseTheEnvironmentsOwnFeatures)
{
    int64_t error = -7;
    link_record *link = QXLoopbackOpen(env, &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(QXError(link), 0);
    // The whole record is compared, because a loopback link takes the environment's features as
    // they stand, with no peer to agree with.
    EXPECT_EQ(std::memcmp(&features_of(link), &env->features, sizeof env->features), 0);
    // 983040 is 0xF0000, the environment's full word, where a greeted link ends up with 0x70000.
    const std::string expected = "VeloTrix 4 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 983040";
    EXPECT_EQ(feature_string(link), expected);
    EXPECT_TRUE(qxs__isempty(link->device, link->queues.bottom)) << "nothing was sent";

    // The count of bytes that do not fit.
    char small[20];
    // The string has 84 characters and needs 85 bytes with its terminator. With room for 20 the
    // answer is 65.
    EXPECT_EQ(QXFeatureString(link, small, sizeof small), static_cast<int64_t>(expected.size() + 1 - sizeof small));
    EXPECT_GT(QXFeatureString(link, small, 0), static_cast<int64_t>(expected.size()));

    // The string activates a second link with the same features.
    link_record *again = QXLoopbackOpen0(env, expected.c_str(), &error);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(feature_string(again), expected);
    // The feature string carries no -numericsid, so the decoder's default name is used.
    EXPECT_STREQ(features_of(again).numerics_id, "UniqueID") << "a feature string names no numerics";
    EXPECT_EQ(features_of(again).dispatch, env->features.dispatch);
    QXClose(again);
    QXClose(link);
}

TEST_F(Greeting, FeatureStringsThatCannotActivate)
{
    link_record *link = make();
    // A null string is refused before the link is touched, so it can still be activated later. The
    // string that is too long, below, spends the link with error 1.
    EXPECT_EQ(QXEstablishString(link, nullptr), 0);
    EXPECT_EQ(QXError(link), 10) << "nothing changes";
    EXPECT_EQ(QXEstablishString(nullptr, "VeloTrix 4"), 0);
    const std::string too_long = "VeloTrix 4 -numericsid " + std::string(300, 'n');
    EXPECT_EQ(QXEstablishString(link, too_long.c_str()), 0);
    EXPECT_EQ(QXError(link), 1);
    QXClose(link);

    int64_t error = -7;
    // The open call makes a link of its own and must close it on failure, so the caller gets null
    // and reads the reason from the error argument.
    EXPECT_EQ(QXLoopbackOpen0(env, nullptr, &error), nullptr);
    EXPECT_EQ(error, QXERR_INTERNAL);
    EXPECT_EQ(QXLoopbackOpen0(env, too_long.c_str(), &error), nullptr);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(QXFromLinkID(env, 0), nullptr) << "the failed links are closed";

    // A string that names machine types is limited to the local ones.
    link = QXLoopbackOpen0(env, "VeloTrix 3 -tokens 33,34,100 -formats 1,9 -decoders 65536", &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(features_of(link).version[0], 3);
    EXPECT_EQ(features_of(link).feature_word, 65536u);
    EXPECT_EQ(list_of(features_of(link).machine_types), "33,100");
    EXPECT_EQ(list_of(features_of(link).encodings), "1");
    QXClose(link);
}

TEST_F(Greeting, DuplicatesShareTheWriteStream)
{
    count_link_allocations();
    const int64_t live = alloc_stats().live;
    link_record *link = QXLoopbackOpen(env, nullptr);
    ASSERT_NE(link, nullptr);
    int64_t error = -7;
    link_record *copy = QXDuplicateLink(link, "copy", &error);
    ASSERT_NE(copy, nullptr);
    // The write stream is shared and counted, while each link holds its own read stream as a
    // member.
    EXPECT_EQ(copy->write_stream, link->write_stream);
    EXPECT_EQ(ws__refcnt(link->write_stream), 2);
    auto *reader = &copy->read_stream;
    EXPECT_TRUE(rs__ok(reader));
    EXPECT_EQ(rs__remote_env_descriptor(reader), env->local_row);
    // The original goes first on purpose: the copy has to keep the stream and its features usable
    // with the count down to 1.
    QXClose(link);
    EXPECT_EQ(ws__refcnt(copy->write_stream), 1);
    EXPECT_EQ(feature_string(copy).substr(0, 10), "VeloTrix 4");
    QXClose(copy);
    EXPECT_EQ(alloc_stats().live, live) << "the last link freed the stream";
}

// Walks a failure through the activation, one allocation further each time, until a run gets
// through untouched. Whichever request fails, the link must end with error 1 and no write stream,
// and closing it must bring the live count back to the baseline.
TEST_F(Greeting, EveryFailedAllocationDuringActivationIsErrorOne)
{
    count_link_allocations();
    const int64_t live = alloc_stats().live;
    bool succeeded = false;
    for (int64_t n = 1; n < 64 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        link_record *link = make();
        ASSERT_NE(link, nullptr);
        // The allocator counts its calls from the reset on, so calls + n names the n-th request
        // made by QXConnect itself.
        alloc_stats().fail_at = alloc_stats().calls + n;
        alloc_stats().fail_after = true;
        int connected = QXConnect(link);
        // Switched off before the link is closed and the next one is made, so that the failure
        // hits the connect alone.
        alloc_stats().fail_at = 0;
        if (connected) {
            succeeded = true;
        } else {
            EXPECT_EQ(QXError(link), 1);
            EXPECT_EQ(link->write_stream, nullptr);
        }
        QXClose(link);
        EXPECT_EQ(alloc_stats().live, live);
    }
    // Without this check the loop could run out at 64 without having reached a full activation.
    EXPECT_TRUE(succeeded);

    // The copy of a feature string.
    link_record *link = make();
    // The first request of QXEstablishString is for the copy of the string. Its failure gives
    // error 8, not the 1 of a failed greeting.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    EXPECT_EQ(QXEstablishString(link, "VeloTrix 4"), 0);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(QXError(link), 8);
    QXClose(link);
    EXPECT_EQ(alloc_stats().live, live);
}

// ---- Feature lines --------------------------------------------------------------------

TEST(FeatureLines, ListsBothWays)
{
    struct Case {
        const char *list;
        bool accept_all;
        feature_number_filter filter;
        const char *set;
    };
    // Commas and spaces both separate, and empty words are passed over. A word counts only if it
    // is all digits, so "3a", "-1" and "+2" are dropped whole. 127 is the highest number a set can
    // hold. With accept_all the filter is not asked, which is why 68 survives in one case and not
    // in the other.
    const Case cases[] = {
        {"1,2,3", false, is_known_format, "1,2,3"},
        {"1 2,,9  7", false, is_known_format, "1,2,7"},
        {"9,127,128,4000000000000000000000", true, nullptr, "9,127"},
        {"33,68,100", false, is_fixed_format_code, "33,100"},
        {"33,68,100", true, is_fixed_format_code, "33,68,100"},
        {"-1,+2,3a,,", true, nullptr, ""},
        {"", true, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        uint64_t set[2] = {0, 0};
        list_to_bitset(c.list, set, c.accept_all, c.filter);
        EXPECT_EQ(list_of(set), c.set);
    }
    // At most 32 words are read.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += std::to_string(i) + ",";
    uint64_t set[2] = {0, 0};
    // The result is the number of words read. With 0 to 39 in the list the last one read is 31, so
    // bit 32 stays clear.
    EXPECT_EQ(list_to_bitset(many.c_str(), set, 1, nullptr), 32);
    EXPECT_FALSE(QXBS__ISSET(32, set));
    // The full set fits the list buffer; a small buffer is left alone.
    uint64_t all[2] = {~0ull, ~0ull};
    char buffer[QXFEATURE_LIST_SIZE];
    const int64_t length = bitset_to_list(all, buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int64_t>(std::strlen(buffer)));
    EXPECT_EQ(std::string(buffer).substr(0, 6), "0,1,2,");
    char tiny[4] = "abc";
    // A buffer that is too small gets nothing, not even a part, but the length is still returned,
    // so a caller can compare it with the room it had.
    EXPECT_EQ(bitset_to_list(all, tiny, sizeof tiny), length);
    EXPECT_STREQ(tiny, "abc");
}

TEST(FeatureLines, DecimalValues)
{
    EXPECT_EQ(decimal_value("42", 2), 42);
    EXPECT_EQ(decimal_value("4", 1), 4);
    // 1 * 10 + 10 gives 20, since ':' is the character after '9'.
    EXPECT_EQ(decimal_value("1:", 2), 20) << "no checking: ':' counts as ten";
    EXPECT_EQ(decimal_value("99999999999999999999999", 23), INT64_MAX);
    // '!' lies 15 below '0', so each digit counts as -15 and the value runs down to the lower
    // limit, where it stops instead of wrapping.
    EXPECT_EQ(decimal_value("!!!!!!!!!!!!!!!!!!!!!!!!!", 25), INT64_MIN);
    EXPECT_EQ(decimal_value(nullptr, 3), 0);
}

class FeatureDecoding : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override { QXEnd(env); }
    QXParameters parameters;
    environment_record *env = nullptr;
};

// Each block starts from a fresh record, so what one line sets cannot hide a missing default in
// the next.
TEST_F(FeatureDecoding, DefaultsAndGivenValues)
{
    features_record f{};
    f.version[0] = f.version[1] = 2;
    char empty[] = "";
    ASSERT_EQ(decode_version3_info(env, empty, &f), 1);
    EXPECT_EQ(f.version[0], 2) << "no version given";
    EXPECT_STREQ(f.numerics_id, "UniqueID");
    EXPECT_EQ(list_of(f.machine_types), "");
    EXPECT_EQ(list_of(f.encodings), "1");
    EXPECT_EQ(f.feature_word, 0x70000u);

    features_record g{};
    // The version is written in hex, an option name has a capital and -unknown is passed over
    // together with its value. A given "-Decoders 0" really sets 0, unlike a missing one, which
    // gives 0x70000.
    char line[] = "velotrix 0x3 -Decoders 0 -unknown x -numericsid boxer -tokens 33,34,98";
    ASSERT_EQ(decode_version3_info(env, line, &g), 1);
    EXPECT_EQ(g.version[0], 3) << "names in any case, numbers in any base";
    EXPECT_EQ(g.version[1], 3);
    EXPECT_EQ(g.feature_word, 0u);
    // 34 stays here although it is not a local type. Cutting the set down to the local one is not
    // done by the decoder: a greeting with the same numerics id drops 68.
    EXPECT_EQ(list_of(g.machine_types), "33,34,98") << "the local numerics accept everything";

    features_record h{};
    std::string id(255, 'i');
    std::string fits = "-numericsid " + id;
    ASSERT_EQ(decode_version3_info(env, fits.data(), &h), 1);
    EXPECT_EQ(std::string(h.numerics_id), id);
    // 256 characters are one too many. The line is refused as a whole, so the valid -tokens after
    // the id has no effect either.
    std::string over = "-numericsid " + id + "i -tokens 33";
    features_record untouched{};
    EXPECT_EQ(decode_version3_info(env, over.data(), &untouched), 0);
    EXPECT_EQ(list_of(untouched.machine_types), "") << "nothing changes";
    EXPECT_EQ(decode_version3_info(nullptr, empty, &f), 0);
}

TEST_F(FeatureDecoding, TheFeatureStringRoundTrips)
{
    features_record f{};
    f.version[0] = f.version[1] = 3;
    // 0xF0000 prints as 983040. The types 33 and 120 lie in different words of the set, so both
    // words are tested.
    f.feature_word = 0xF0000;
    QXBS__SET(33, f.machine_types);
    QXBS__SET(120, f.machine_types);
    QXBS__SET(4, f.encodings);
    char buffer[128];
    ASSERT_EQ(put_feature_string(env, &f, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "VeloTrix 3 -tokens 33,120 -formats 4 -decoders 983040");
    features_record back{};
    // The printed string is itself a valid line: its head "VeloTrix 3" is read back as the
    // version.
    ASSERT_EQ(decode_version3_info(env, buffer, &back), 1);
    EXPECT_EQ(back.version[0], 3);
    EXPECT_EQ(back.feature_word, 0xF0000u);
    EXPECT_EQ(list_of(back.machine_types), "33,120");
    EXPECT_EQ(list_of(back.encodings), "4");
    features_record none{};
    // Empty sets are printed as '' and not left out, because a missing -formats would be decoded
    // as format 1.
    ASSERT_EQ(put_feature_string(env, &none, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "VeloTrix 0 -tokens '' -formats '' -decoders 0");
    EXPECT_EQ(put_feature_string(nullptr, &f, buffer, sizeof buffer), -1);
    EXPECT_EQ(put_feature_string(env, &f, nullptr, 0), -1);
}

} // namespace
