// A devices-off environment with one loopback link, for the benchmarks that
// time calls through a link inside one process. Owns both: the link is
// closed and the environment ended with the object. The environment
// allocates through the counting pair, so that a benchmark can report its
// allocations per operation.
#ifndef VELOTRIX_BENCH_LOOPBACK_H
#define VELOTRIX_BENCH_LOOPBACK_H

#include "link/env/environment.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/velotrix.h"

#include "bench/counting_alloc.h"

#include <cstdint>

struct Loopback {
    QXParameters parameters;
    environment_record *env = nullptr;
    link_record *link = nullptr;
    // features NULL: the environment's own features.
    explicit Loopback(const char *features = nullptr)
    {
        QXNewParameters(&parameters, 21, 16);
        QXSetDeviceParameter(&parameters, "");
        QXSetAllocParameter(&parameters, counting_allocate, counting_release);
        env = QXBegin(&parameters);
        int64_t error = 0;
        if (env)
            link = features ? QXLoopbackOpen0(env, features, &error) : QXLoopbackOpen(env, &error);
    }
    ~Loopback()
    {
        if (link)
            QXClose(link);
        if (env)
            QXEnd(env);
    }
    Loopback(const Loopback &) = delete;
    Loopback &operator=(const Loopback &) = delete;
};

#endif
