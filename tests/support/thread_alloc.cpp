/*
 * Counts the allocations of one chosen thread and can make them fail, while other threads allocate
 * undisturbed. The state is shared by all threads under one mutex, and watch_this_thread must run
 * first on the thread to be counted.
 */
#include "support/thread_alloc.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace testsupport {

namespace {

struct Watch {
    std::mutex mutex;
    std::thread::id thread;
    std::unordered_set<void *> blocks;
    int64_t calls = 0;
    int64_t fail_from = 0;
};

Watch &watch()
{
    static Watch *w = new Watch; // outlives every thread that may still allocate
    return *w;
}

} // namespace

void watch_this_thread()
{
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.thread = std::this_thread::get_id();
    // Blocks from an earlier watch are forgotten here but can still be released normally.
    w.blocks.clear();
    w.calls = 0;
    w.fail_from = 0;
}

int64_t watched_live()
{
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    return static_cast<int64_t>(w.blocks.size());
}

int64_t watched_calls()
{
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.calls;
}

void fail_watched_from(int64_t n)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.fail_from = n;
}

void *watched_allocate(uint64_t size)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    const bool watched = std::this_thread::get_id() == w.thread;
    if (watched) {
        ++w.calls;
        // The failing call is counted too: with fail_from 3, calls 3, 4 and on return NULL.
        if (w.fail_from > 0 && w.calls >= w.fail_from)
            return nullptr;
    }
    void *p = std::malloc(size ? size : 1);
    if (p && watched)
        w.blocks.insert(p);
    return p;
}

void watched_release(void *memory)
{
    if (!memory)
        return;
    Watch &w = watch();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        // Erased before the free: afterwards malloc could give the watched thread the same
        // address, and the erase would drop its new block. For an unwatched block this does
        // nothing.
        w.blocks.erase(memory);
    }
    std::free(memory);
}

} // namespace testsupport
