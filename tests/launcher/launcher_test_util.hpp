// Routers for the launcher's tests: each test claims its own router number
// and keeps its roots and run directory under its temporary root.
#pragma once

#include "launch_conf.hpp"
#include "simctl_client.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace launchtest
{

constexpr uint64_t kSec = 1000000000ull;

// The baseline's package files the launcher's tests share (emptied once per
// test run by the ctest fixture launcher_pkgs).
inline std::string shared_rpm_dir()
{
    return std::string(SWD_BUILD_DIR) + "/test-pkgs/launcher";
}

// The example router of four nodes, renumbered to `number`, with its roots
// under `dir` and the shared baseline packages, in a network namespace of its
// own where this process may make one; written to <dir>/router.conf,
// whose path is returned.
inline std::string write_example_router(const std::string &dir, uint32_t number)
{
    std::optional<swd::RouterConf> conf =
        swd::RouterConf::parse(swdtest::read_file(std::string(SWD_SOURCE_DIR) + "/sim/examples/router-4node.conf"));
    EXPECT_TRUE(conf.has_value());
    conf->number = number;
    conf->name = "r" + std::to_string(number);
    conf->admin_endpoint = "127." + std::to_string(number) + ".255.1:7950";
    conf->simulation_keys.set("roots", dir + "/roots");
    conf->simulation_keys.set("base.rpm_dir", shared_rpm_dir());
    if (!swdtest::can_make_netns())
        conf->simulation_keys.set("netns", "no");
    swdtest::make_dirs(dir);
    swdtest::write_file(dir + "/router.conf", conf->print());
    return dir + "/router.conf";
}

inline simrouter::SimClient client_of(const std::string &conf)
{
    std::string err;
    std::optional<simrouter::Launch> l = simrouter::load_launch(conf, "", &err);
    EXPECT_TRUE(l.has_value()) << err;
    return simrouter::SimClient(l ? *l : simrouter::Launch{});
}

} // namespace launchtest
