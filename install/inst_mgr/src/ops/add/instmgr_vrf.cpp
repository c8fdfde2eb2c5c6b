// The VRF of an install-add source: "<server>;<vrf>/<path>" names the VRF
// through which the server is reached; the source without it goes into the
// operation record's add_source.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "generic/instmgr_entry.h"
#include "swd/secret.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
char *install_add_vrf_int;
}

namespace
{
constexpr size_t k_vrf_max = 80;     // a VRF name has 1 to 79 characters
constexpr size_t k_source_max = 255; // add_source without the VRF part

bool keep_vrf(std::string_view vrf)
{
    char *copy = strndup(vrf.data(), vrf.size());
    if (copy == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "sdr_instadd_parse_set_vrf_path", __LINE__);
        return false;
    }
    std::free(install_add_vrf_int);
    install_add_vrf_int = copy;
    return true;
}
} // namespace

extern "C" uint64_t sdr_instadd_parse_set_vrf_path(char *source)
{
    if (source == nullptr)
        return INSTCOMM_RC_NULL;
    // The VRF's ';' is the host part's: a ';' of the password is text.
    size_t sep = swd::source_vrf_separator(source);
    char *semi = sep == std::string_view::npos ? nullptr : source + sep;
    if (semi == nullptr) {
        if (!keep_vrf("default")) {
            INSTMGR_LOG("%s:Failed to set VRF value \n", "sdr_instadd_parse_set_vrf_path");
            return INSTCOMM_RC_NULL;
        }
        return 0;
    }
    *semi = '\0';
    std::string_view second(semi + 1);
    // The name ends at the first '/'; one without a '/' in its first 80
    // characters is not a VRF path either.
    size_t slash = second.substr(0, k_vrf_max).find('/');
    if (slash == 0) {
        INSTMGR_LOG("Invalid VRF path, no VRF name exist in path\n");
        return INSTCOMM_RC_NULL;
    }
    if (slash == std::string_view::npos || slash >= k_vrf_max)
        return INSTCOMM_RC_NULL;
    if (!keep_vrf(second.substr(0, slash))) {
        INSTMGR_LOG("%s:Failed to set VRF value \n", "sdr_instadd_parse_set_vrf_path");
        return INSTCOMM_RC_NULL;
    }
    std::string url = std::string(source) + std::string(second.substr(slash));
    if (url.size() > k_source_max)
        url.resize(k_source_max);
    INSTMGR_LOG("New URL %s\n", swd::instmgr_mask_source(url).c_str());
    if (gl.fctx != nullptr) {
        char *copy = strdup(url.c_str());
        if (copy == nullptr) {
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "sdr_instadd_parse_set_vrf_path", __LINE__);
            return INSTCOMM_RC_NULL;
        }
        std::free(gl.fctx->add_source);
        gl.fctx->add_source = copy;
    }
    return 0;
}

std::string swd::instmgr_mask_source(std::string_view source)
{
    return swd::mask_source(source);
}

extern "C" const char *instmgr_get_add_vrf(void)
{
    return install_add_vrf_int != nullptr ? install_add_vrf_int : "default";
}
