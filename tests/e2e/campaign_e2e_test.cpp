// The seeded fault campaign (campaign_driver.hpp): a short fixed list of seeds,
// each a run of a few steps on a router of its own; and the long form, run
// only when SWDEPLOY_CAMPAIGN_SEEDS names its seeds (comma-separated), each
// for SWDEPLOY_CAMPAIGN_STEPS steps (default 100), perhaps with a moment
// forced on every step (SWDEPLOY_CAMPAIGN_FORCE, see tests/README.md).
#include "campaign_driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace
{

TEST(CampaignE2E, ShortSeeds)
{
    struct Case {
        uint64_t seed;
        int steps;
    } cases[] = {
        {1, 10}, {2, 10}, {4, 10}, {13, 3}, {52, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        campaign::run(c.seed, c.steps, 120);
    }
}

TEST(CampaignE2E, LongForm)
{
    const char *seeds = std::getenv("SWDEPLOY_CAMPAIGN_SEEDS");
    if (seeds == nullptr || *seeds == '\0')
        GTEST_SKIP() << "SWDEPLOY_CAMPAIGN_SEEDS names no seed";
    const char *steps = std::getenv("SWDEPLOY_CAMPAIGN_STEPS");
    const int n = steps != nullptr && *steps != '\0' ? std::atoi(steps) : 100;
    std::istringstream in(seeds);
    for (std::string s; std::getline(in, s, ',');) {
        if (s.empty())
            continue;
        SCOPED_TRACE("seed " + s);
        campaign::run(std::stoull(s), n, 124);
    }
}

} // namespace
