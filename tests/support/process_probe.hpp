// What the tests of outside programs look at after a run: whether a process
// still exists (a zombie counts) and what is left of a process group.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace qmk::testing {

/// True while the process exists in any state, a zombie included.
bool process_exists(int64_t pid);

/// The number of processes in the process group `pgid` (always 0 on Windows).
int processes_in_group(int64_t pgid);

/// The stand-in AI tool (tests/tools/fake_tool.cpp) that hung and the child it started are gone,
/// with nothing left of its process group; `hang_record` is the "hang.pid" file it wrote (its own
/// id and its child's).
inline void expect_hung_tool_gone(const std::string& hang_record) {
    std::istringstream pids(hang_record);
    int64_t tool = 0;
    int64_t child = 0;
    ASSERT_TRUE(pids >> tool >> child) << hang_record;
    EXPECT_FALSE(process_exists(tool));
    EXPECT_FALSE(process_exists(child));
    EXPECT_EQ(processes_in_group(tool), 0);
}

}  // namespace qmk::testing
