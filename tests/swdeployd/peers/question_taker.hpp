// The command client's side of a question, taken by a test whose program is
// linked with --wrap=instmgr_instcmd_query_yesno_req (and question_taker.cpp):
// the daemon's question and its answer's continuation stay its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peerstest
{
// A question sent to the command client, and the context it carries.
struct Question {
    std::string text;
    uint64_t ctx;
};
// The questions sent, in order; the test empties it when it likes.
extern std::vector<Question> questions;
} // namespace peerstest
