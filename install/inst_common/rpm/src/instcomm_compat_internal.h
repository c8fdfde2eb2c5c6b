// Private helpers of the compatibility checks of libpkgmeta.
#pragma once

#include "instcomm_compat.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace compat
{

// Releases the strings of a provides array and the array; *list is NULL
// afterwards.
void free_provides(provides_info_t **list, uint32_t count);

// The part after the last '/' (the text itself without one).
const char *base_name(const char *path);

// "NULL" for an absent text.
inline const char *or_NULL(const char *s)
{
    return s != nullptr ? s : "NULL";
}

// The boot version and boot image of an SDR profile (NULL when absent).
const char *boot_version(const wirec_inst_sw_profile_sdr_ext *swp);

// The tokens of a text between separator characters (runs of separators
// give no empty tokens).
std::vector<std::string> tokens(const char *text, const char *seps);

// Package metadata records of a list of files, released with the object.
struct MdataList {
    package_mdata_t **list = nullptr;
    uint32_t count = 0;
    MdataList() = default;
    MdataList(const MdataList &) = delete;
    MdataList &operator=(const MdataList &) = delete;
    ~MdataList();
};

} // namespace compat
