// The show-version item: the packages of the running version, as the
// administration plane reports them, written as the text item "package" under
// "/oper/show_version/" for the version display. Runs on the reactor thread,
// in the plane's version-package reply.
#include "core/instmgr_log.h"
#include "plane/instmgr_replies.h"
#include "views/instmgr_edm.h"

#include "rcode.h"

#include <cstring>
#include <string>

namespace
{
constexpr const char *k_path = "/oper/show_version/";
// Passed with every set: 1 until a set succeeds.
uint32_t first_set = 1;
} // namespace

extern "C" uint64_t instmgr_edm_sh_ver_update(char **lines, uint32_t count)
{
    size_t size = 1;
    for (uint32_t i = 0; lines != nullptr && i < count; ++i)
        size += (lines[i] != nullptr ? std::strlen(lines[i]) : 0) + 1;
    std::string text;
    text.reserve(size);
    for (uint32_t i = 0; lines != nullptr && i < count; ++i) {
        if (lines[i] != nullptr)
            text += lines[i];
        text += '\n';
    }

    // The SDR oper server's flag: once the library was seen it stays.
    if (__atomic_load_n(&instmgr_edm_regtree_lib_present, __ATOMIC_ACQUIRE) == 0) {
        if (regtree_library_present() == 0)
            return REGTREE_LIB_ABSENT;
        __atomic_store_n(&instmgr_edm_regtree_lib_present, 1u, __ATOMIC_RELEASE);
    }
    regtree_conn_t *conn = nullptr;
    uint32_t rc = _regtree_bind(&conn, k_path, REGTREE_BIND_READER);
    if (rc != 0) {
        INSTMGR_LOG("\n%s:%d Regtree bind %s failed with error %s", __func__, __LINE__, k_path, rcode_strerror(rc));
        return rc;
    }
    rc = regtree_item_set(conn, "package", REGTREE_KIND_TEXT, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                          first_set);
    if (rc != 0)
        INSTMGR_LOG("\n%s:%d regtree_item_set failed with error rc(%d): %s", __func__, __LINE__, static_cast<int>(rc),
                    rcode_strerror(rc));
    else
        first_set = 0;
    if (uint32_t urc = _regtree_unbind(conn); urc != 0) {
        INSTMGR_LOG("\n%s:%d regtree_unbind failed, rc(%d): %s", __func__, __LINE__, static_cast<int>(urc),
                    rcode_strerror(urc));
        if (rc == 0)
            rc = urc;
    }
    return rc;
}
