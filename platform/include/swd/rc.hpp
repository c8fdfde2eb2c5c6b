// Result codes of failed system calls.
#pragma once

#include "rcode.h"

#include <cstdint>

namespace swd
{

// The result code of a failed system call with errno `err` in `facility`.
constexpr uint64_t rc_errno(uint32_t facility, int err)
{
    return RC_MAKE_ERRNO(facility, err);
}

} // namespace swd
