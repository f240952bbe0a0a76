// A scripted fake device and fake device worlds, for tests of everything that
// talks to a device through its entry function.
//
// FakeDevice answers every selector of the device door in a plain way: it
// hands out write windows of a set size from its own buffer and records the
// bytes of each write, hands out canned input on read, keeps a yield function,
// a message handler and a queue of messages, and answers the type, name and
// name-size information selectors. Any selector can be scripted: a queued
// answer for it is returned instead (a queued 0 still does the normal work).
// Every call is logged.
//
// FakeWorld is a device world for the registry: its answers to world_init
// (16), world_make (18) and the signal-handler hand-over (29, 30) are
// scripted, and a make answered 0 hands out a FakeDevice, which then answers
// the device selectors through the world's entry function (the one the link
// core keeps for the device). Each of the slots 0..7 has its own entry
// function, so that tests can tell worlds apart by it.
#ifndef VELOTRIX_TESTS_SUPPORT_FAKE_DEVICE_H
#define VELOTRIX_TESTS_SUPPORT_FAKE_DEVICE_H

#include "link/velotrix.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct DeviceCall {
    uint64_t selector;
    void *a;
    void *b;
};

class FakeDevice {
public:
    // The entry function; the object is the FakeDevice.
    static int64_t main(void *object, device_selector selector, void *a, void *b);
    device_main function() const { return &FakeDevice::main; }
    void *context() { return this; }

    // ---- Script ----
    // The next call of selector answers result (FIFO per selector). A
    // non-zero answer does nothing else; 0 does the selector's work.
    void answer(uint64_t selector, int64_t result) { script_[selector].push_back(result); }
    // Every call of selector answers result (after the queued answers).
    void always(uint64_t selector, int64_t result) { sticky_[selector] = result; }
    // Bytes handed out by read, consumed in chunks of at most read_chunk.
    std::string input;
    int64_t read_chunk = 4096;
    // Size of each write window.
    int64_t window_size = 1024;
    // The next this many windows handed out (by write or write window) are
    // none: no region and size 0, as while every output buffer is in use.
    int windowless = 0;
    // A read that finds no input waits this many polls, calling the yield
    // function between them (reason 3, read) and looking for input again
    // after each call; a nonzero yield answer stops the wait. A wait that
    // ends without input answers 25.
    int64_t wait_polls = 0;
    // While set, windows, writes, has_data and reads answer 11.
    bool peer_closed = false;
    // The answer word of connect_ready (19).
    int64_t connect_ready = 1;
    // Information answers.
    std::string name = "fake";
    int64_t type = 99;

    // ---- Record ----
    std::vector<DeviceCall> calls;
    std::string written;             // every byte of every write, in order
    std::vector<std::string> writes; // the bytes of each write
    std::vector<std::pair<int64_t, int64_t>> messages_sent;
    std::deque<std::pair<int64_t, int64_t>> messages_waiting; // read_message hands these out
    yield_function yielder = nullptr;
    void *yield_cookie = nullptr;
    message_handler handler = nullptr;
    void *handler_cookie = nullptr;
    int destroyed = 0; // times selector 21 arrived
    int64_t yield_calls = 0;  // yield-function calls of the last wait
    int64_t yield_reason = 0; // the reason its yield data carried

    // Calls of one selector so far.
    int64_t count(uint64_t selector) const;
    // The selectors in call order.
    std::vector<uint64_t> selectors() const;

private:
    int64_t dispatch(uint64_t selector, void *a, void *b);
    std::map<uint64_t, std::deque<int64_t>> script_;
    std::map<uint64_t, int64_t> sticky_;
    std::vector<uint8_t> window_;
    std::string reading_; // the chunk the last read handed out
};

class FakeWorld {
public:
    // ---- Script ----
    int64_t init_answer = 0;             // selector 16
    int64_t get_handlers_answer = 0;     // selector 29
    int64_t release_handlers_answer = 0; // selector 30
    std::deque<int64_t> make_answers;    // selector 18, in turn; then make_answer
    int64_t make_answer = 34;
    FakeDevice *device = nullptr;        // written as the new device on a make answered 0
    // Signals whose handler (handler_function) the world hands over with 29.
    std::vector<int> signals;
    void (*handler_function)(int) = nullptr;

    // ---- Record ----
    std::vector<uint64_t> selectors;     // every selector the world received
    std::vector<std::string> requests;   // each make request, its six fields joined by '|'
    int destroyed = 0;                   // selector 17
    int handlers_released = 0;           // selector 30
    int64_t released_count = -1;         // the count that came back with 30

    int64_t handle(void **slot_or_world, uint64_t selector, void *a, void *b);

private:
    void *owned_env_ = nullptr; // the signal-handler environment of a handed-over list
};

constexpr int kFakeWorldSlots = 8;
// The world of a slot (set by the test before registering it) and the slot's
// entry function.
FakeWorld *&fake_world(int slot);
device_main fake_world_main(int slot);

} // namespace testsupport

#endif
