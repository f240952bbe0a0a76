// A list that signal handlers walk while ordinary threads change it.
//
// Rules that make it safe against a handler running on any thread at any
// moment, with no lock in the handler:
// - A record's contents never change once it is linked; a change links a new
//   record in the old one's place and retires the old one. Only the `next`
//   links change, and they are read and written atomically.
// - The head is an atomic pointer; a record is fully built before it is
//   published.
// - A retired record stays readable until no walk is in progress (an atomic
//   count of walks); only then does a writer free it. Handlers never free or
//   allocate anything.
// Writers (never in signal context) exclude each other with a mutex. A
// record type needs two members: `Record *next` (the list link) and
// `Record *retired_next` (the writers' list of retired records).
//
// Used by the message-handler table of the descriptor devices, and by the
// devices whose signal handlers read tables of their own.
#ifndef VELOTRIX_DEVICES_HANDLER_TABLE_H
#define VELOTRIX_DEVICES_HANDLER_TABLE_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velotrix::devices {

template <class Record>
class signal_safe_list {
public:
    using release_fn = void (*)(Record *);

    static_assert(std::atomic_ref<Record *>::is_always_lock_free, "lists need lock-free pointers");
    static_assert(std::atomic<int64_t>::is_always_lock_free, "lists need a lock-free walk count");

    constexpr signal_safe_list() = default;
    signal_safe_list(const signal_safe_list &) = delete;
    signal_safe_list &operator=(const signal_safe_list &) = delete;

    // A walk from signal context (or any thread). Records reached during the
    // walk stay valid until it ends.
    class walk {
    public:
        explicit walk(signal_safe_list &list) : list_(list) { list_.walks_.fetch_add(1, std::memory_order_seq_cst); }
        ~walk() { list_.walks_.fetch_sub(1, std::memory_order_seq_cst); }
        walk(const walk &) = delete;
        walk &operator=(const walk &) = delete;

        Record *first() const { return list_.head().load(std::memory_order_seq_cst); }
        static Record *next(Record *record) { return link(record).load(std::memory_order_seq_cst); }

    private:
        signal_safe_list &list_;
    };

    // Exclusive access for a writer; changes go through it. Retired records
    // are freed through `release` when the writer is done and no walk runs.
    class writer {
    public:
        writer(signal_safe_list &list, release_fn release) : list_(list), release_(release), lock_(list.writers_) {}
        ~writer() { list_.reclaim_locked(release_); }
        writer(const writer &) = delete;
        writer &operator=(const writer &) = delete;

        Record *first() const { return list_.head().load(std::memory_order_seq_cst); }
        static Record *next(Record *record) { return walk::next(record); }

        template <class Predicate>
        Record *find(Predicate matches) const
        {
            for (Record *r = first(); r; r = next(r))
                if (matches(*r))
                    return r;
            return nullptr;
        }

        // Publishes a complete record at the front.
        void push_front(Record *record)
        {
            link(record).store(first(), std::memory_order_relaxed);
            record->retired_next = nullptr;
            list_.head().store(record, std::memory_order_seq_cst);
        }

        // Links `record` in the place of the linked record `old` and retires old.
        void replace(Record *old, Record *record)
        {
            link(record).store(next(old), std::memory_order_relaxed);
            record->retired_next = nullptr;
            slot_of(old).store(record, std::memory_order_seq_cst);
            retire(old);
        }

        // Unlinks the linked record `old` and retires it.
        void remove(Record *old)
        {
            slot_of(old).store(next(old), std::memory_order_seq_cst);
            retire(old);
        }

    private:
        // The link that points at a linked record: the head or a predecessor's next.
        std::atomic_ref<Record *> slot_of(Record *record)
        {
            Record *previous = nullptr;
            for (Record *r = first(); r && r != record; r = next(r))
                previous = r;
            return previous ? link(previous) : list_.head();
        }

        void retire(Record *record)
        {
            record->retired_next = list_.retired_;
            list_.retired_ = record;
        }

        signal_safe_list &list_;
        release_fn release_;
        std::lock_guard<std::mutex> lock_;
    };

    // Frees retired records when no walk is in progress; answers true when
    // none is left waiting.
    bool reclaim(release_fn release)
    {
        std::lock_guard<std::mutex> lock(writers_);
        return reclaim_locked(release);
    }

    // Records retired and not yet freed (for tests and diagnostics).
    int64_t retired_count()
    {
        std::lock_guard<std::mutex> lock(writers_);
        int64_t n = 0;
        for (Record *r = retired_; r; r = r->retired_next)
            ++n;
        return n;
    }

private:
    static std::atomic_ref<Record *> link(Record *record) { return std::atomic_ref<Record *>(record->next); }
    std::atomic_ref<Record *> head() { return std::atomic_ref<Record *>(head_); }

    bool reclaim_locked(release_fn release)
    {
        // The unlinking stores came before this load (both sequentially
        // consistent), so a walk that starts after it cannot reach a retired
        // record, and a walk already running shows in the count.
        if (!retired_ || walks_.load(std::memory_order_seq_cst) != 0)
            return retired_ == nullptr;
        Record *r = retired_;
        retired_ = nullptr;
        while (r) {
            Record *following = r->retired_next;
            if (release)
                release(r);
            r = following;
        }
        return true;
    }

    alignas(std::atomic_ref<Record *>::required_alignment) Record *head_ = nullptr;
    std::atomic<int64_t> walks_{0};
    std::mutex writers_;
    Record *retired_ = nullptr;
};

} // namespace velotrix::devices

#endif
