// The daemon's program runners read a program's whole output: the output
// file of a worker's program and the kept output of a prepare tool.
#include "generic/instmgr_child.h"
#include "generic/instmgr_prep_run.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A shell printing n letters a, then a line end when `eol`.
std::vector<std::string> printer(size_t n, bool eol)
{
    return {"sh", "-c", "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a" + (eol ? "; echo" : "")};
}

} // namespace

TEST(ProgramRunners, OutputIsReadWholeAtAnyLength)
{
    swdtest::TempRoot root;
    struct Case {
        size_t n;
        bool eol;
    } cases[] = {{0, false}, {1, true}, {512, false}, {4096, true}, {70000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        const std::string want = std::string(c.n, 'a') + (c.eol ? "\n" : "");
        instmgr_child::OutputFile file("child_test");
        instmgr_child::ChildSlot child;
        ASSERT_EQ(child.run(printer(c.n, c.eol), file.fd(), nullptr), 0);
        EXPECT_EQ(file.read(), want);
        EXPECT_EQ(file.read(10), want.substr(0, 10));

        std::string kept;
        ASSERT_EQ(prepchk::run(printer(c.n, c.eol), root.path("/cmd.log"), &kept, std::string::npos), 0);
        EXPECT_EQ(kept, want);
    }
}
