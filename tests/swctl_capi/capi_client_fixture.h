// A client handle on a loop thread whose callbacks report to an event queue:
//   connect <status> | disconnect <status> | error <code>
//   yesno <request id> | console <text> | password <request id>
#pragma once

#include "capi_test_util.h"
#include "instmgr_capi.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <string>

class CapiClient : public swdtest::RootedTest
{
  public:
    // The running test's queue, for the library's callbacks.
    static capitest::Events *events;

  protected:
    void SetUp() override;
    void TearDown() override;

    // Sends an operation start of these words from the loop's thread.
    int start(const std::vector<std::string> &words);
    int answer_yesno(uint32_t id, bool yes, uint32_t final_flag, int32_t status);

    capitest::Events ev;
    capitest::LoopThread lt;
    instmgr_handle_t *h = nullptr;
};
