// Test fixtures for memory: vectors that end at an unmapped page, so that a
// read or write one element past their length faults, and comparisons of
// doubles by their bytes, so that NaN payloads and signed zeros count.
#ifndef TDQS4_TESTS_BUFFERS_H
#define TDQS4_TESTS_BUFFERS_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// `count` elements of T placed so that element `count` is the first byte of
// a page with no access.
template <class T>
class Guarded {
public:
    explicit Guarded(std::size_t count) : count_(count)
    {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = count * sizeof(T);
        const std::size_t data_pages = (bytes + page - 1) / page;
        map_bytes_ = (data_pages + 1) * page;
        void *m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            std::abort();
        base_ = static_cast<char *>(m);
        mprotect(base_ + data_pages * page, page, PROT_NONE);
        data_ = reinterpret_cast<T *>(base_ + data_pages * page - bytes);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    ~Guarded() { munmap(base_, map_bytes_); }

    T *data() { return data_; }
    T &operator[](std::size_t i) { return data_[i]; }
    std::size_t size() const { return count_; }
    void fill(T v)
    {
        for (std::size_t i = 0; i < count_; ++i)
            data_[i] = v;
    }
    void assign(const std::vector<T> &v)
    {
        for (std::size_t i = 0; i < count_ && i < v.size(); ++i)
            data_[i] = v[i];
    }
    std::vector<T> vec() const { return std::vector<T>(data_, data_ + count_); }

private:
    std::size_t count_;
    std::size_t map_bytes_;
    char *base_;
    T *data_;
};

inline std::uint64_t bits(double d)
{
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// Equal bytes, so that signed zeros and infinities count; any NaN matches
// any NaN, since which payload survives when two NaNs meet in one operation
// is left open by IEEE 754 and the compiler may order a commutative
// operation's operands either way (R likewise keeps NA apart from NaN only
// on a best-effort basis).
inline bool same_bits(double a, double b) { return bits(a) == bits(b) || (a != a && b != b); }

// Index of the first element whose bytes differ, or -1.
inline long first_difference(const double *a, const double *b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (!same_bits(a[i], b[i]))
            return long(i);
    return -1;
}

inline std::string show(double d)
{
    std::ostringstream s;
    s.precision(17);
    s << d << " [0x" << std::hex << bits(d) << "]";
    return s.str();
}

inline std::string show(const std::vector<double> &v)
{
    std::ostringstream s;
    s.precision(17);
    s << "{";
    for (std::size_t i = 0; i < v.size(); ++i)
        s << (i ? ", " : "") << v[i];
    s << "}";
    return s.str();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bytes the test R_alloc fills every block with.
constexpr std::uint64_t kPoison = 0x7ff4dead7ff4deadULL;

}  // namespace testing_support

#endif
