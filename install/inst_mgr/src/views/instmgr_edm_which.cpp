// "show install which": the package of the SDR's active software that holds
// a file, as rpm tells it, answered at once on the SDR oper data-manager
// thread. The file is looked up in the active load path first; rpm runs by
// argument vector with the path after "--", so that no file name reaches a
// shell or is taken for an option.
#include "instmgr_edm.h"
#include "instmgr_gl.h"
#include "instmgr_prep_check.h"

#include "ldpath_view.h"
#include "rcode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr size_t k_out_max = 4096;
constexpr int32_t k_vm_zorv = 3;
} // namespace

extern "C" uint64_t instmgr_edm_which_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    char *name = nullptr;
    uint32_t len = 0;
    if (uint32_t rc = instmgr_edm_decode_string_key(keys, 0, &name, &len); rc != 0)
        return rc;
    // A name with a NUL or a line end in it names no file.
    if (std::strlen(name) != len || std::strchr(name, '\n') != nullptr || name[0] == '\0') {
        INSTMGR_LOG("ERROR:%s file name refused\n", __func__);
        std::free(name);
        return REGTREE_INVALID_ARG;
    }
    const char *level = instmgr_edm_string_key(keys, 1);
    const bool detail = level != nullptr && std::strcmp(level, "detail") == 0;
    uint8_t found = 0;
    char *full = nullptr;
    if (instcomm_get_full_filepath_from_ldpath(name, k_vm_zorv, &found, &full) != 0)
        INSTMGR_LOG("ERROR:%s failed to run successfully\n", "instcomm_get_full_filepath_from_ldpath");
    std::vector<std::string> argv = {"rpm", "-q", "-f"};
    if (detail)
        argv.emplace_back("--info");
    argv.emplace_back("--");
    argv.emplace_back(found != 0 && full != nullptr ? full : name);
    std::string cmd = prepchk::joined(argv);
    INSTMGR_LOG("RPM CMD START: %s command_str=%s\n", __func__, cmd.c_str());
    std::string out;
    int status = prepchk::run(argv, "", &out, k_out_max, true);
    uint64_t result = 0;
    if (status == -1) {
        INSTMGR_LOG("ERROR:%s popen failed: %d(%s)\n", __func__, errno, std::strerror(errno));
        result = REGTREE_FAILURE;
    } else {
        if (out.size() >= k_out_max) {
            INSTMGR_LOG("WARNING:%s Buffer too small, output could be truncated\n", __func__);
            out.resize(k_out_max - 1);
        }
        install_log rec{};
        rec.Log = out.data();
        result = instmgr_edm_set_parcel(req, &rec, &install_log_parcel, "parcel_encode failed, rc(%d): %s");
    }
    INSTMGR_LOG("RPM CMD END: %s command_str=%s\n", __func__, cmd.c_str());
    std::free(name);
    std::free(full);
    return result;
}
