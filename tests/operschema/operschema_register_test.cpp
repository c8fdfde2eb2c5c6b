// The registration routine against a record encoding that fails on demand:
// the calls it makes, in order, and where it stops.
#include "fetch_tables.h"
#include "operschema_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// These stand in for the platform's registration calls in this program.
namespace
{
std::vector<std::string> g_calls;
int g_fail_at = -1;        // index of the descriptor whose registration fails
uint32_t g_fail_start = 0; // result of the start call
int g_registered = 0;
} // namespace

extern "C" uint32_t parcel_register_start(void)
{
    g_calls.push_back("start");
    return g_fail_start;
}
extern "C" uint32_t parcel_register(const parcel_descriptor *d)
{
    g_calls.push_back(d->name);
    return g_registered++ == g_fail_at ? 0x40841234u : 0;
}
extern "C" uint32_t parcel_register_end(void)
{
    g_calls.push_back("end");
    return 0;
}
extern "C" uint32_t parcel_register_abort(void)
{
    g_calls.push_back("abort");
    return 0;
}

namespace
{

const std::vector<std::string> &order = registration_order();

void reset(int fail_at, uint32_t fail_start)
{
    g_calls.clear();
    g_fail_at = fail_at;
    g_fail_start = fail_start;
    g_registered = 0;
}

TEST(OperSchemaRegistration, TwentyThreeInOrderThenEnd)
{
    reset(-1, 0);
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    std::vector<std::string> want = {"start"};
    want.insert(want.end(), order.begin(), order.end());
    want.push_back("end");
    EXPECT_EQ(g_calls, want);
}

TEST(OperSchemaRegistration, FailureOnTheFifthAbandonsTheBatch)
{
    reset(4, 0);
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0x40841234u);
    std::vector<std::string> want = {"start"};
    want.insert(want.end(), order.begin(), order.begin() + 5);
    want.push_back("abort");
    EXPECT_EQ(g_calls, want);
}

TEST(OperSchemaRegistration, FailedStartIsReturnedAsItIs)
{
    reset(-1, 0x40840c00u);
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0x40840c00u);
    EXPECT_EQ(g_calls, std::vector<std::string>{"start"});
}

} // namespace
