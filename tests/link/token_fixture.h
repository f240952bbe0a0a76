// What the token writer, reader, text driver and mark tests share: an
// environment with devices off, loopback links with the forms a feature
// string switches, the bytes a link has written, bytes handed to a link's
// reader, links on a scripted fake device, and reads of every one-bit
// change of valid bytes.
#ifndef VELOTRIX_TESTS_LINK_TOKEN_FIXTURE_H
#define VELOTRIX_TESTS_LINK_TOKEN_FIXTURE_H

#include "link/env/environment.h"
#include "link/session/greeting.h"
#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/bytes/queue.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "support/devices_off.h"
#include "support/fake_device.h"
#include "support/wire_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tokentest {

using testsupport::B;
using testsupport::bytes;
using testsupport::cat;
using testsupport::hex;

// Feature strings of loopback links: decimal lengths, and the coder's text
// id so that the encodings listed are taken as they are.
inline const char *kDecimal = "VeloTrix 4 -decoders 0";
inline std::string with_formats(const std::string &formats, bool compact = true)
{
    return std::string("VeloTrix 4 -textid 'Feb 23 2011, 18:22:53' -formats ") + formats +
           (compact ? " -decoders 65536" : " -decoders 0");
}

// A scripted device: a FakeDevice whose write windows take their sizes from
// a script in turn, and which can hide the data it has waiting from the
// has-data question (as a pipe does between polls), so that a reader has to
// wait for each byte.
struct ScriptedDevice {
    testsupport::FakeDevice fake;
    std::vector<int64_t> windows; // sizes in turn; empty: fake.window_size
    size_t next_window = 0;
    bool hide_waiting_data = false;

    static int64_t main(void *object, device_selector selector, void *a, void *b)
    {
        auto *d = static_cast<ScriptedDevice *>(object);
        if ((selector == QXDEVICE_WRITE || selector == QXDEVICE_WRITE_WINDOW) && !d->windows.empty())
            d->fake.window_size = d->windows[std::min(d->next_window++, d->windows.size() - 1)];
        if (selector == QXDEVICE_HAS_DATA && d->hide_waiting_data) {
            if (b)
                *static_cast<int64_t *>(b) = 0;
            return 0;
        }
        return testsupport::FakeDevice::main(&d->fake, selector, a, b);
    }
};

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        for (link_record *link : links)
            QXClose(link);
        links.clear();
        QXEnd(env);
    }

    // A loopback link activated with the environment's own features
    // (compact lengths), or from a feature string.
    link_record *loopback(const std::string &features = "")
    {
        int64_t error = -7;
        link_record *link = features.empty() ? QXLoopbackOpen(env, &error) : QXLoopbackOpen0(env, features.c_str(), &error);
        EXPECT_NE(link, nullptr) << features;
        EXPECT_EQ(error, 0);
        if (link)
            links.push_back(link);
        return link;
    }

    // A link on a scripted device, activated with the environment's
    // features (or those given) without a greeting.
    link_record *on_device(ScriptedDevice &device, const features_record *features = nullptr)
    {
        link_record *link = unconnected(device);
        if (link) {
            EXPECT_EQ(QXEstablish(link, features ? features : &env->features), 1);
        }
        return link;
    }

    // A link on a scripted device that has not connected yet.
    link_record *unconnected(ScriptedDevice &device)
    {
        int64_t error = -7;
        link_record *link = QXCreate0(env, &device, &ScriptedDevice::main, &error);
        EXPECT_NE(link, nullptr);
        if (link)
            links.push_back(link);
        return link;
    }

    void close(link_record *link)
    {
        for (auto it = links.begin(); it != links.end(); ++it)
            if (*it == link) {
                links.erase(it);
                break;
            }
        QXClose(link);
    }

    // Everything a loopback link has written and its reader not yet read,
    // pending window bytes included; nothing is consumed.
    static bytes unread(link_record *link)
    {
        qxs__flush_(link->device, link->queues.bottom);
        qxqk__top(&link->queues); // the reader's window goes back first
        return testsupport::queue_contents(link->queues.bottom);
    }

    // Bytes for a loopback link's reader to read, after what it has.
    static void feed(link_record *link, const bytes &b)
    {
        qxs__flush_(link->device, link->queues.bottom);
        qxqk__top(&link->queues);
        qxqueue_putn(link->queues.bottom, b.data(), static_cast<int64_t>(b.size()));
    }

    // Every one-bit change of `valid`, each fed to a loopback link of its own
    // and read until its bytes end: QXGetNextRaw for each token, the count of
    // a composite's arguments, and `read_rest` (given the link, the type and
    // the operation's number) for any other token; errors are cleared as
    // they come. No change may make the reader hang.
    void read_every_flipped_bit(const bytes &valid, const std::function<void(link_record *, int, int)> &read_rest)
    {
        for (size_t at = 0; at < valid.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                bytes wire = valid;
                wire[at] ^= static_cast<uint8_t>(1u << bit);
                link_record *link = loopback();
                feed(link, wire);
                int operations = 0;
                for (; operations < 2000; ++operations) {
                    const int type = QXGetNextRaw(link);
                    const int64_t code = QXError(link);
                    if (!type && code != 0) {
                        // The end of the bytes: nothing read, or a field or
                        // separator whose read failed.
                        if (code == 25 || code == 1)
                            break;
                        QXClearError(link);
                        continue;
                    }
                    int n = 0;
                    if (type == 0x46 || type == 0x41) {
                        if (!QXGetRawArgCount(link, &n))
                            QXClearError(link);
                        continue;
                    }
                    read_rest(link, type, operations);
                }
                EXPECT_LT(operations, 2000) << "a hang at " << at << ":" << bit;
                close(link);
            }
        }
    }

    static write_stream *writer(link_record *link) { return link->write_stream; }
    static read_stream *reader(link_record *link) { return qxlink_read_stream(link); }

    // A scripted device that lives until the fixture's links are closed.
    ScriptedDevice &device()
    {
        devices.emplace_back();
        return devices.back();
    }

    QXParameters parameters;
    environment_record *env = nullptr;
    std::deque<ScriptedDevice> devices; // declared before links: they outlive them
    std::vector<link_record *> links;
};

} // namespace tokentest

#endif
