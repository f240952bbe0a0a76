// Links of every kind of the expression script, and their streams: a link
// is made from its kind, the script is put on it, its bytes are delivered
// to its own reader (a loopback link reads what it wrote; the device link's
// output becomes its input), and the script is read back.
#ifndef VELOTRIX_TESTS_LINK_SCRIPT_LINKS_H
#define VELOTRIX_TESTS_LINK_SCRIPT_LINKS_H

#include "expression_script.h"
#include "token_fixture.h"

#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace scripttest {

// A scripted device with a 20-byte output window whose input comes one byte
// per read from a string it keeps whole (a cursor walks it).
struct TrickleDevice {
    testsupport::FakeDevice fake;
    std::string input;
    size_t at = 0;
    std::string chunk;

    TrickleDevice() { fake.window_size = 20; }

    static int64_t main(void *object, device_selector selector, void *a, void *b)
    {
        auto *d = static_cast<TrickleDevice *>(object);
        if (selector == QXDEVICE_HAS_DATA) {
            if (b)
                *static_cast<int64_t *>(b) = d->at < d->input.size() ? 1 : 0;
            return 0;
        }
        if (selector == QXDEVICE_READ) {
            if (d->at >= d->input.size())
                return 25;
            d->chunk = d->input.substr(d->at++, 1);
            if (a)
                *static_cast<const uint8_t **>(a) = reinterpret_cast<const uint8_t *>(d->chunk.data());
            if (b)
                *static_cast<int64_t *>(b) = 1;
            return 0;
        }
        return testsupport::FakeDevice::main(&d->fake, selector, a, b);
    }
};

struct End {
    link_record *link = nullptr;
    TrickleDevice *device = nullptr;
    const LinkKind *kind = nullptr;
};

class ScriptTest : public tokentest::TokenTest {
protected:
    End make(const LinkKind &kind)
    {
        End e;
        e.kind = &kind;
        switch (kind.made) {
        case Made::loopback: e.link = loopback(); break;
        case Made::feature_string: e.link = loopback(kind.features); break;
        case Made::self_greeted: {
            int64_t error = -7;
            e.link = QXCreate0(env, nullptr, nullptr, &error);
            EXPECT_NE(e.link, nullptr);
            if (e.link) {
                links.push_back(e.link);
                EXPECT_EQ(QXConnect(e.link), 1) << "the link greets itself";
            }
            break;
        }
        case Made::device: {
            trickles.emplace_back();
            e.device = &trickles.back();
            int64_t error = -7;
            e.link = QXCreate0(env, e.device, &TrickleDevice::main, &error);
            EXPECT_NE(e.link, nullptr);
            if (e.link) {
                links.push_back(e.link);
                EXPECT_EQ(QXEstablish(e.link, &env->features), 1);
            }
            break;
        }
        }
        if (e.link)
            add_replacement(e.link);
        return e;
    }

    // Everything put on the link and not yet read, as its reader will get it.
    static bytes pending(const End &e)
    {
        if (!e.device)
            return unread(e.link);
        QXFlush(e.link);
        return bytes(e.device->fake.written.begin(), e.device->fake.written.end());
    }

    // Hands what was put to the link's own reader.
    static void deliver(End &e)
    {
        if (!e.device)
            return;
        EXPECT_EQ(QXFlush(e.link), 1);
        e.device->input += e.device->fake.written;
        e.device->fake.written.clear();
    }

    // Puts every item; held[i] says whether item i went out. A refused put
    // must fail with 48, write nothing and leave the link usable after
    // QXClearError.
    std::vector<bool> put_script(End &e, const std::vector<Item> &items)
    {
        std::vector<bool> held;
        for (const Item &item : items) {
            SCOPED_TRACE(e.kind->name + ": put " + item.name);
            const int refused = refusal(e.kind->formats, item.need);
            const bool can = refused == 0;
            const bytes before = e.device ? bytes() : unread(e.link);
            const int ok = item.put(e.link);
            if (can) {
                EXPECT_EQ(ok, 1) << "error " << QXError(e.link);
            } else {
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(QXError(e.link), refused);
                if (!e.device) {
                    EXPECT_EQ(unread(e.link), before) << "nothing is written";
                }
                EXPECT_EQ(QXClearError(e.link), 1);
            }
            held.push_back(ok == 1);
            if (ok != 1 && can)
                QXClearError(e.link);
        }
        return held;
    }

    static void get_item(End &e, const Item &item)
    {
        if (item.get_on)
            item.get_on(e.link, e.kind->formats);
        else
            item.get(e.link);
    }

    // Reads the held items from first on.
    static void get_script(End &e, const std::vector<Item> &items, const std::vector<bool> &held, size_t first = 0)
    {
        for (size_t i = first; i < items.size(); ++i) {
            if (!held[i])
                continue;
            SCOPED_TRACE(e.kind->name + ": get " + items[i].name);
            get_item(e, items[i]);
            ASSERT_EQ(QXError(e.link), 0) << QXErrorMessage(e.link);
        }
    }

    std::deque<TrickleDevice> trickles; // outlive the links
};

} // namespace scripttest

#endif
