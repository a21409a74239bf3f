// The allocator setting: a large block goes back to the system when freed.
#include "platform/system.hpp"

#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>

// glibc's own allocator only: a sanitizer brings an allocator of its own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#endif

#if defined(__GLIBC__) && !defined(SANITIZER_ALLOCATOR)
#include <malloc.h>

namespace {

void* volatile keep; // the compiler may not drop a block whose address is stored here

// Without the setting, freeing one mapped block makes glibc take the next of that size from the
// heap, where it may stay resident after it is freed.
TEST(ReturnLargeBlocksWhenFreed, EachLargeBlockIsMappedOnItsOwnAndUnmappedWhenFreed) {
    platform::system::returnLargeBlocksWhenFreed();
    constexpr std::size_t size = 1 << 20;
    keep = std::malloc(size);
    std::free(keep);
    const std::size_t mappedBefore = ::mallinfo2().hblkhd;

    keep = std::malloc(size);
    ASSERT_NE(keep, nullptr);
    EXPECT_GE(::mallinfo2().hblkhd, mappedBefore + size);
    std::free(keep);
    EXPECT_EQ(::mallinfo2().hblkhd, mappedBefore);
}

} // namespace
#endif
