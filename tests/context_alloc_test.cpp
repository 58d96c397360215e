// CreateFlashTool when memory runs out: null, and nothing left allocated (LeakSanitizer in the
// sanitizer build sees any block the failed construction leaves behind).
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "plovant03/plovant03.h"

namespace {
// Counts down the non-throwing allocations; the one that reaches zero fails.
std::atomic<int> g_nothrowAllocationsBeforeFailure{-1};
} // namespace

// Allocates as the throwing form does, so the plain delete releases it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_nothrowAllocationsBeforeFailure.load() >= 0 && g_nothrowAllocationsBeforeFailure-- == 0)
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

TEST(CreateFlashToolOutOfMemory, EachFailedAllocationGivesNullAndLeavesNothing) {
    // The first non-throwing allocation is the tool itself, the second the context's log.
    for (int failing : {0, 1}) {
        g_nothrowAllocationsBeforeFailure = failing;
        CFlashTool* tool = CreateFlashTool();
        g_nothrowAllocationsBeforeFailure = -1;
        EXPECT_EQ(tool, nullptr) << "allocation " << failing;
        DestroyFlashTool(tool);
    }
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    wchar_t version[100] = {};
    EXPECT_EQ(tool->GetSetting(CFS_VERSION, version, 99), CUR_SUCCESS);
    DestroyFlashTool(tool);
}
