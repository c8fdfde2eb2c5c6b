// Compiled into every test program: a test process that names no node root
// works on one of the build's, never on the host's. What the code under test
// writes below "/" (its install log in /var/log/install, markers in /tmp)
// lands in <build>/test-host-root, and so does what the programs it starts
// write.
#include <cstdlib>

namespace
{
[[maybe_unused]] const bool g_build_root = [] {
    setenv("SWDEPLOY_ROOT", SWD_BUILD_DIR "/test-host-root", 0);
    return true;
}();
} // namespace
