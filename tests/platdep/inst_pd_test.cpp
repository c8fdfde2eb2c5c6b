/*
 * Checks the platform-dependent install hooks on a temporary root. The mini-image case writes a
 * router configuration, points an environment variable at it and reloads the platform before each
 * question. The reboot case is steered by the simulation control variable instead.
 */
#include "inst_pd.h"
#include "platform.h"
#include "swd_test_support.h"

#include <cstdlib>
#include <memory>

namespace
{

class PlatDep : public swdtest::RootedTest
{
  protected:
    void use_platform(const std::string &name)
    {
        root.write("/etc/router.conf", "[router]\nplatform = " + name + "\n");
        // Drop the old guard first: plain assignment would build the new guard and then destroy
        // the old one, whose restore would undo the new value.
        conf_.reset();
        conf_ = std::make_unique<swdtest::ScopedEnv>("SWDEPLOY_ROUTER_CONF", root.path("/etc/router.conf"));
        platform_reload();
    }
    std::unique_ptr<swdtest::ScopedEnv> conf_;
};

TEST_F(PlatDep, MiniImageIsRequiredExceptOnTwoModelsOrWithTheMarker)
{
    const struct {
        const char *platform;
        // The match ignores case but takes the whole name: zibhar needs no image, zibhar2 does.
        int32_t required;
    } cases[] = {{"ZIBHAR", 0}, {"zibhar", 0}, {"ZibFen", 0}, {"zibhar2", 1}, {"quilvane", 1}};
    for (const auto &c : cases) {
        use_platform(c.platform);
        EXPECT_EQ(inst_pd_is_mini_required(), c.required) << c.platform;
    }
    // quilvane gave 1 in the loop, so a 0 now can come only from the marker.
    use_platform("quilvane");
    root.write("/tmp/inst_ut_fake_mini_not_required", "");
    EXPECT_EQ(inst_pd_is_mini_required(), 0) << "the marker says not required";
}

TEST_F(PlatDep, StartAndInstallPathNameNothing)
{
    EXPECT_EQ(inst_pd_lib_init(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(inst_pd_set_local_install_pd_path(nullptr, 3), 0u);
    // Any non-null start value will do; it lets the null check below prove that the call wrote the
    // pointer.
    char *path = reinterpret_cast<char *>(&path);
    EXPECT_EQ(inst_pd_set_local_install_pd_path(&path, 3), 0u);
    EXPECT_EQ(path, nullptr);
}

TEST_F(PlatDep, RebootAsksTheSimulationAndFailsWithoutOne)
{
    {
        swdtest::ScopedEnv none("SWDEPLOY_SIM_CONTROL", "");
        unsetenv("SWDEPLOY_SIM_CONTROL");
        EXPECT_NE(inst_pd_reboot(1), 0) << "outside a simulation nothing reboots";
    }
    swdtest::ScopedEnv sim("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
    EXPECT_EQ(inst_pd_reboot(1), 0);
    EXPECT_NE(root.read("/sim.ctl").find("reboot "), std::string::npos);
}

} // namespace
