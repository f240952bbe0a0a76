// Number text from a peer: the dispatch's text-to-machine conversions, the
// integer and real parsers, the exponent rewrite and the kernel-form
// rewrite of a real's text.
//
// Input: one byte choosing the source type and destination code, then the
// text. Properties: no read or write outside the text and the value
// (the sanitizers); the length reported never exceeds the text's; the
// rewrites stay within their buffers and answer lengths within them.
#include "peer.h"

#include "link/values/number_text.h"
#include "link/values/real_text.h"
#include "link/values/machine_numbers.h"
#include "base/alloc.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    static const int64_t sources[] = {'+', '*', 'I', 'R'};
    static const int64_t codes[] = {QXMN_BYTE, QXMN_INT16, QXMN_INT32, QXMN_INT64,
                                    QXMN_FLOAT, QXMN_DOUBLE, QXMN_LONGDOUBLE};
    const int64_t source = sources[data[0] & 3];
    const int64_t code = codes[(data[0] >> 2) % 7];
    // The text alone, in a buffer of exactly its size.
    const size_t n = size - 1;
    std::vector<char> text(data + 1, data + size);
    alignas(16) unsigned char value[16] = {};
    int64_t count = static_cast<int64_t>(n);
    qxne__text_to_machine(source, code, value, text.data(), &count);
    if (count < 0 || count > static_cast<int64_t>(n))
        fuzzpeer::violated("a conversion reports more text than it was given");

    int64_t length = static_cast<int64_t>(n);
    int64_t err = 0;
    parse_integer_text(text.data(), &length, INT64_MIN, INT64_MAX, &err);
    if (length < 0 || length > static_cast<int64_t>(n))
        fuzzpeer::violated("the integer parser reports more text than it was given");
    double real = 0;
    length = static_cast<int64_t>(n);
    parse_real_text(&real, text.data(), &length);
    if (length < 0 || length > static_cast<int64_t>(n))
        fuzzpeer::violated("the real parser reports more text than it was given");
    if (char *c = ConvertZephrinBignumbToCForm(text.data(), static_cast<int64_t>(n)))
        qxstd_clib_deallocator(c);

    // The get side's rewrite of a real's text: length + 3 units, the two
    // after the text zero.
    for (int width : {1, 2, 4}) {
        const size_t units = n / width;
        std::vector<unsigned char> buffer((units + 3) * width, 0);
        std::memcpy(buffer.data(), data + 1, units * width);
        const int64_t kernel = qxreal_kernel_form(buffer.data(), static_cast<int64_t>(units), width);
        if (kernel < 0 || kernel > static_cast<int64_t>(units) + 1)
            fuzzpeer::violated("the kernel form answers a length beyond its room");
        std::memcpy(buffer.data(), data + 1, units * width);
        std::memset(buffer.data() + units * width, 0, 3 * width);
        const int64_t trimmed = qxreal_trim_number(buffer.data(), static_cast<int64_t>(units), width, width == 1);
        if (trimmed < 0 || trimmed > static_cast<int64_t>(units))
            fuzzpeer::violated("the number trim answers a length beyond the text");
    }
    return 0;
}
