#pragma once
// Memory for the tokenizer's big load-time tables. On Linux the kernel hands out 4 KiB pages one
// fault at a time, and on virtual machines each fault is expensive: the 30-40 MB that parsing
// a 9 MB tokenizer.json touches cost more than the parsing itself. Large blocks are therefore
// mapped 2 MiB-aligned and advised to use transparent huge pages (a no-op where unsupported).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orisona::tok {

constexpr std::size_t kHugePage = 2u << 20;

// Asks for huge pages on the whole 2 MiB-aligned pages inside [p, p + bytes); call it before the
// memory is first touched.
inline void adviseHugePages(void* p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~std::uintptr_t(kHugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// A zero-filled block of bytes, huge-page backed when large. Move-only.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t bytes)
        : m_size(bytes)
    {
        if (bytes == 0)
            return;
        if (bytes >= kHugePage) {
            m_data = static_cast<char*>(
                std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) & ~(kHugePage - 1)));
            if (m_data) {
                adviseHugePages(m_data, bytes);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
                // Every byte is written next: fault the pages in with one call, not one trap each.
                madvise(m_data, (bytes + kHugePage - 1) & ~(kHugePage - 1), MADV_POPULATE_WRITE);
#endif
            }
        } else {
            m_data = static_cast<char*>(std::malloc(bytes));
        }
        if (!m_data)
            throw std::bad_alloc();
    }
    ~LargeBuffer()
    {
        std::free(m_data);
    }
    LargeBuffer(LargeBuffer&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr))
        , m_size(std::exchange(o.m_size, 0))
    {
    }
    LargeBuffer& operator=(LargeBuffer&& o) noexcept
    {
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
        return *this;
    }
    char* data()
    {
        return m_data;
    }
    const char* data() const
    {
        return m_data;
    }
    std::size_t size() const
    {
        return m_size;
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

// A fixed-size array of trivially copyable T, every element set to one value.
template <class T> class LargeArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    LargeArray() = default;
    void assign(std::size_t n, const T& value)
    {
        m_buffer = LargeBuffer(n * sizeof(T));
        m_size = n;
        T* p = data();
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(static_cast<void*>(p + i), &value, sizeof(T));
    }
    T* data() { return reinterpret_cast<T*>(m_buffer.data()); }
    const T* data() const { return reinterpret_cast<const T*>(m_buffer.data()); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + m_size; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }

private:
    LargeBuffer m_buffer;
    std::size_t m_size = 0;
};

} // namespace orisona::tok
