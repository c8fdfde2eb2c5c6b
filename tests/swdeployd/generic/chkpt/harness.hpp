// The names these tests knew the daemon fixture by (support/daemon_fixture.hpp).
#pragma once

#include "daemon_fixture.hpp"

namespace chkpttest
{
using swdtest::Multicast;
using swdtest::OpLine;
using swdtest::Push;
using swdtest::Queued;
using Record = swdtest::Sent;
inline Record &rec = swdtest::sent;
inline void clear_record()
{
    swdtest::clear_sent();
}
using DaemonLib = swdtest::DaemonFixture;
using swdtest::answer;
} // namespace chkpttest
