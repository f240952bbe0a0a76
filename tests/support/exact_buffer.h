// A heap buffer of exactly the size asked for, so that AddressSanitizer
// reports any byte read or written past its end. A size of 0 still gives a
// distinct pointer with no accessible bytes.
#ifndef VELOTRIX_TESTS_SUPPORT_EXACT_BUFFER_H
#define VELOTRIX_TESTS_SUPPORT_EXACT_BUFFER_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace testsupport {

template <class T>
class ExactBuffer {
public:
    explicit ExactBuffer(size_t n) : data_(new T[n]), size_(n) {}
    explicit ExactBuffer(const std::vector<T> &contents) : ExactBuffer(contents.size())
    {
        if (size_)
            std::memcpy(data_.get(), contents.data(), size_ * sizeof(T));
    }
    T *data() { return data_.get(); }
    const T *data() const { return data_.get(); }
    T *end() { return data_.get() + size_; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<T[]> data_;
    size_t size_;
};

} // namespace testsupport

#endif
