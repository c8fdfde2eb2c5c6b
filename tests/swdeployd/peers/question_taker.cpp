/*
 * Stands in for the sending of a yes/no question, recording it and reporting success.
 */
#include "question_taker.hpp"

#include "core/instmgr_instcmd.h"

namespace peerstest
{
std::vector<Question> questions;
} // namespace peerstest

extern "C" int __wrap_instmgr_instcmd_query_yesno_req(instmgr_client_handle_t *,
                                                      const wirec_instcmd_query_yesno_req *rec, uint64_t ctx)
{
    // A null question is kept as empty text.
    peerstest::questions.push_back({rec->question != nullptr ? rec->question : "", ctx});
    return 0;
}
