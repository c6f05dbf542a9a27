#include "platform/runtime/allocator.hpp"

namespace quorvale::platform::runtime::detail {

namespace {

struct BlockCache {
    struct Block {
        void* at;
        std::size_t size;
    };
    static constexpr std::size_t kBlocks = 16;
    Block blocks[kBlocks];
    std::size_t count = 0;
    std::size_t evict = 0;  // the next to go when full
    ~BlockCache();
};

// Set once the thread's cache is gone (a thread-local freed after it): blocks go to the heap.
thread_local bool block_cache_gone = false;
thread_local BlockCache block_cache;

BlockCache::~BlockCache() {
    block_cache_gone = true;
    for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i].at);
    count = 0;
}

}  // namespace

void* cached_allocate(std::size_t size) {
    if (!block_cache_gone) {
        auto& c = block_cache;
        for (std::size_t i = c.count; i-- > 0;) {
            if (c.blocks[i].size != size) continue;
            void* at = c.blocks[i].at;
            c.blocks[i] = c.blocks[--c.count];
            return at;
        }
    }
    return ::operator new(size);
}

void cached_deallocate(void* block, std::size_t size) noexcept {
    if (block_cache_gone) {
        ::operator delete(block);
        return;
    }
    auto& c = block_cache;
    if (c.count < BlockCache::kBlocks) {
        c.blocks[c.count++] = {block, size};
        return;
    }
    // Full (of blocks made elsewhere and freed here, say): the newest is kept, an older one goes.
    auto& old = c.blocks[c.evict];
    ::operator delete(old.at);
    old = {block, size};
    c.evict = (c.evict + 1) % BlockCache::kBlocks;
}

}  // namespace quorvale::platform::runtime::detail
