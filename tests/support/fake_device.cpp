/*
 * Plays a device and a device world behind the entry functions that real ones would have.
 * FakeDevice::main logs a call, lets a scripted answer cut it short, and otherwise has dispatch do
 * the work on the object's public fields, which the test sets and reads. FakeWorld::handle logs
 * and answers the world selectors and can hand out a FakeDevice. The entry function of each slot
 * routes a call to the world or the device by its selector, so one function serves both.
 */
#include "support/fake_device.h"

#include "base/linklist.h"
#include "base/signals.h"
#include "link/session/yield.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace testsupport {

namespace {

int64_t &word(void *p) { return *static_cast<int64_t *>(p); }

// The information answers of a text: at most size bytes (stopping after the
// NUL), a NUL when room remains, size set to the text length copied.
int64_t answer_text(const std::string &text, void *buffer, void *size_address)
{
    if (!buffer || !size_address)
        return -1;
    int64_t &size = word(size_address);
    if (size < 0)
        return -1;
    // With the text "fake", a size of 8 copies four bytes and a NUL and sets size to 4; a size of
    // 3 copies "fak" without a NUL and sets 3.
    int64_t n = std::min<int64_t>(size, static_cast<int64_t>(text.size()));
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    if (n < size)
        static_cast<char *>(buffer)[n] = '\0';
    size = n;
    return 0;
}

int64_t answer_integer(int64_t value, void *buffer, void *size_address)
{
    if (!buffer || !size_address || word(size_address) < 8)
        return -1;
    // Copied as bytes, so the buffer need not be aligned for an int64_t.
    std::memcpy(buffer, &value, 8);
    word(size_address) = 8;
    return 0;
}

} // namespace

int64_t FakeDevice::main(void *object, device_selector selector, void *a, void *b)
{
    auto *device = static_cast<FakeDevice *>(object);
    // Logged before the script is looked at, so calls with scripted answers are counted too.
    device->calls.push_back({selector, a, b});
    auto queued = device->script_.find(selector);
    // Queued answers go first, and a queued 0 goes straight to dispatch without looking at the
    // sticky answer. After answer(s, 0), answer(s, 5) and always(s, 7), the first call does the
    // work, the second returns 5 and later ones return 7.
    if (queued != device->script_.end() && !queued->second.empty()) {
        int64_t result = queued->second.front();
        queued->second.pop_front();
        if (result != 0)
            return result;
    } else if (auto sticky = device->sticky_.find(selector); sticky != device->sticky_.end()) {
        if (sticky->second != 0)
            return sticky->second;
    }
    return device->dispatch(selector, a, b);
}

int64_t FakeDevice::dispatch(uint64_t selector, void *a, void *b)
{
    switch (selector) {
    case QXDEVICE_WRITE:
        // Checked before the bytes are recorded, so a write to a closed peer leaves nothing in
        // written.
        if (peer_closed)
            return 11;
        if (a && b && *static_cast<uint8_t **>(a)) {
            // The count must be read and the bytes copied before the next case, which puts the new
            // window and its size in the same two places.
            int64_t n = word(b);
            std::string bytes(reinterpret_cast<const char *>(*static_cast<uint8_t **>(a)), static_cast<size_t>(n));
            written += bytes;
            writes.push_back(bytes);
        }
        // A write also answers with the next window, exactly as a window request does.
        [[fallthrough]];
    case QXDEVICE_WRITE_WINDOW:
        if (peer_closed)
            return 11;
        if (windowless > 0) {
            windowless--;
            if (a)
                *static_cast<uint8_t **>(a) = nullptr;
            if (b)
                word(b) = 0;
            return 0;
        }
        // Every window uses this one buffer, so handing out a new one zeroes the old bytes, and a
        // larger window_size may move the buffer and leave earlier pointers dangling.
        window_.assign(static_cast<size_t>(window_size), 0);
        if (a)
            *static_cast<uint8_t **>(a) = window_.data();
        if (b)
            word(b) = window_size;
        return 0;
    case QXDEVICE_HAS_DATA:
        if (peer_closed) {
            if (b)
                word(b) = 1;
            return 11;
        }
        if (b)
            word(b) = static_cast<int64_t>(input.size());
        return 0;
    case QXDEVICE_READ: {
        if (peer_closed)
            return 11;
        if (input.empty() && wait_polls > 0) {
            yield_data wait;
            QXNewYieldData(&wait);
            QXResetYieldData(&wait, QXYIELD_REASON_READ);
            // The yield function may add to input, which the loop condition sees after each call:
            // with wait_polls 3 and input added by the second call, the third is not made. Input
            // added by a call that answers nonzero is still read, because the check after the wait
            // looks only at input.
            for (int64_t poll = 0; poll < wait_polls && input.empty(); ++poll)
                if (yielder && QXCallYieldFunction(yielder, yield_cookie, &wait) != 0)
                    break;
            yield_calls = wait.count;
            yield_reason = wait.reason;
        }
        if (input.empty())
            return 25;
        // At least one byte is taken, even with a read_chunk of 0 or less, so that reads always
        // advance. Ten bytes with a read_chunk of 4 come out as 4, 4 and 2.
        size_t n = std::min<size_t>(input.size(), static_cast<size_t>(std::max<int64_t>(read_chunk, 1)));
        // The chunk is kept here because it is erased from input; the pointer handed out holds
        // until the next successful read replaces it.
        reading_ = input.substr(0, n);
        input.erase(0, n);
        if (a)
            *static_cast<const uint8_t **>(a) = reinterpret_cast<const uint8_t *>(reading_.data());
        if (b)
            word(b) = static_cast<int64_t>(n);
        return 0;
    }
    case QXDEVICE_READ_COMPLETE:
    case QXDEVICE_WRITE_ACKNOWLEDGED:
    case QXDEVICE_CONNECT:
        return 0;
    case QXDEVICE_CONNECT_READY:
        if (b)
            word(b) = connect_ready;
        return 0;
    case QXDEVICE_DEVICE_DESTROY:
        destroyed++;
        return 0;
    case QXDEVICE_SET_YIELDER:
        yielder = reinterpret_cast<yield_function>(a);
        yield_cookie = b;
        return 0;
    case QXDEVICE_GET_YIELDER:
        if (a)
            *static_cast<yield_function *>(a) = yielder;
        if (b)
            *static_cast<void **>(b) = yield_cookie;
        return 0;
    case QXDEVICE_WRITE_MESSAGE:
        messages_sent.emplace_back(a ? word(a) : 0, b ? word(b) : 0);
        return 0;
    case QXDEVICE_HAS_MESSAGE:
        // The answer goes to b when it is given, and to a only when b is null.
        if (b)
            word(b) = messages_waiting.empty() ? 0 : 1;
        else if (a)
            word(a) = messages_waiting.empty() ? 0 : 1;
        return 0;
    case QXDEVICE_READ_MESSAGE:
        if (messages_waiting.empty())
            return 18;
        if (a)
            word(a) = messages_waiting.front().first;
        if (b)
            word(b) = messages_waiting.front().second;
        messages_waiting.pop_front();
        return 0;
    case QXDEVICE_SET_HANDLER:
        handler = reinterpret_cast<message_handler>(a);
        handler_cookie = b;
        return 0;
    case QXDEVICE_GET_HANDLER:
        if (a)
            *static_cast<message_handler *>(a) = handler;
        if (b)
            *static_cast<void **>(b) = handler_cookie;
        return 0;
    case QXDEVICE_INFO_GET_TYPE:
        return answer_integer(type, a, b);
    case QXDEVICE_INFO_GET_NAME_SIZE:
        if (!a)
            return -1;
        word(a) = static_cast<int64_t>(name.size());
        return 0;
    case QXDEVICE_INFO_GET_NAME:
        return answer_text(name, a, b);
    default:
        return -1;
    }
}

int64_t FakeDevice::count(uint64_t selector) const
{
    // Counts from the log, so a test that clears calls starts again from 0.
    return std::count_if(calls.begin(), calls.end(), [&](const DeviceCall &c) { return c.selector == selector; });
}

std::vector<uint64_t> FakeDevice::selectors() const
{
    std::vector<uint64_t> out;
    for (const DeviceCall &c : calls)
        out.push_back(c.selector);
    return out;
}

int64_t FakeWorld::handle(void **slot_or_world, uint64_t selector, void *a, void *b)
{
    selectors.push_back(selector);
    switch (selector) {
    case QXDEVICE_WORLD_INIT:
        // A failed init leaves the slot untouched. The pointer written here is what world_entry
        // expects back as the object for destroy and make.
        if (init_answer == 0)
            *slot_or_world = this;
        return init_answer;
    case QXDEVICE_WORLD_DESTROY:
        destroyed++;
        return 0;
    case QXDEVICE_WORLD_MAKE: {
        std::string joined;
        const char *field = static_cast<const char *>(b);
        // The request is six NUL-terminated strings laid end to end, and strlen plus 1 steps to
        // the next. An empty field shows as two bars in a row, as in "a||c". All six must be
        // present, or the loop reads past the end.
        for (int i = 0; field && i < 6; ++i) {
            if (i)
                joined += '|';
            joined += field;
            field += std::strlen(field) + 1;
        }
        requests.push_back(joined);
        int64_t result = make_answer;
        if (!make_answers.empty()) {
            result = make_answers.front();
            make_answers.pop_front();
        }
        // The device stays the test's own: the world hands out the pointer and does not delete it.
        if (result == 0 && a)
            *static_cast<void **>(a) = device;
        return result;
    }
    case QXDEVICE_WORLD_GET_SIGNAL_HANDLERS: {
        if (get_handlers_answer != 0)
            return get_handlers_answer;
        // The records live in a signal-handler environment made for the list.
        qxsighandlerenv *own = qxsighandlerenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        qxlinklist *list = qxlinklist_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        if (!own || !list)
            return 19;
        for (int signal : signals) {
            struct sigaction action {};
            action.sa_handler = handler_function;
            sigemptyset(&action.sa_mask);
            qxsighandler *record = qxsighandler_new(own, signal, &action, 0, 0);
            int err = 0;
            qxlinklist_insert(list, QX_TV_POINTER, record, 0, &err);
        }
        // Kept until the list is released, since the records in the list were made from it.
        owned_env_ = own;
        *static_cast<qxlinklist **>(a) = list;
        word(b) = static_cast<int64_t>(signals.size());
        return 0;
    }
    case QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS: {
        handlers_released++;
        released_count = b ? word(b) : -1;
        qxlinklist *list = a ? *static_cast<qxlinklist **>(a) : nullptr;
        if (list) {
            int err = 0;
            // Records go first, then the list, and last the environment that the records were made
            // in.
            while (void *record = qxlinklist_pop(list, &err))
                qxsighandler_destroy(static_cast<qxsighandler *>(record));
            qxlinklist_destroy(list);
        }
        qxsighandlerenv_destroy(static_cast<qxsighandlerenv *>(owned_env_));
        owned_env_ = nullptr;
        return release_handlers_answer;
    }
    default:
        return -1;
    }
}

FakeWorld *&fake_world(int slot)
{
    // Slots start out null, and the index is not checked: it must be from 0 to kFakeWorldSlots -
    // 1.
    static FakeWorld *worlds[kFakeWorldSlots] = {};
    return worlds[slot];
}

namespace {

// Each Slot makes a separate function with its own address. The number is needed where the caller
// has no world object to pass, as at init; the slot's world must be set by then, because it is
// used without a null check.
template <int Slot> int64_t world_entry(void *object, device_selector selector, void *a, void *b)
{
    // 16, 29 and 30 come with the address of the world slot, 17 and 18 with
    // the world object, device selectors with the device.
    if (selector == QXDEVICE_WORLD_INIT || selector == QXDEVICE_WORLD_GET_SIGNAL_HANDLERS ||
        selector == QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS)
        return fake_world(Slot)->handle(static_cast<void **>(object), selector, a, b);
    if (selector == QXDEVICE_WORLD_DESTROY || selector == QXDEVICE_WORLD_MAKE) {
        auto *world = static_cast<FakeWorld *>(object);
        return world ? world->handle(nullptr, selector, a, b) : -1;
    }
    // Every other selector goes to a device the world made: the link core
    // calls a device through the entry function of the world that made it.
    return object ? FakeDevice::main(object, selector, a, b) : -1;
}

// Expands the sequence 0, 1, 2 and on into an array whose element i is the entry function of slot
// i.
template <int... Slots> constexpr auto entries(std::integer_sequence<int, Slots...>)
{
    return std::array<device_main, sizeof...(Slots)>{&world_entry<Slots>...};
}

} // namespace

device_main fake_world_main(int slot)
{
    static const auto table = entries(std::make_integer_sequence<int, kFakeWorldSlots>{});
    return table[static_cast<size_t>(slot)];
}

} // namespace testsupport
