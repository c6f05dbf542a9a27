#pragma once
// Blocks kept per thread for that thread's next allocations of the same size: for what is made
// and let go once per command. Asio's own recycling keeps blocks only while a thread runs one
// loop step, so it keeps nothing from one blocking call to the next.

#include <cstddef>
#include <new>

namespace quorvale::platform::runtime::detail {

void* cached_allocate(std::size_t size);
void cached_deallocate(void* block, std::size_t size) noexcept;

template <class T>
struct CachingAllocator {
    using value_type = T;
    CachingAllocator() = default;
    template <class U>
    CachingAllocator(const CachingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(cached_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { cached_deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const CachingAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quorvale::platform::runtime::detail
