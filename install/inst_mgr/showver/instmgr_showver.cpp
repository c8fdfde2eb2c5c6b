// The show-version helper: binds the version path and reads the package
// text the daemon publishes there.
#include "instmgr_showver.h"

#include "rcode.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Whether the system database's client library is installed; a positive
// answer is kept for the life of the process.
bool regtree_installed()
{
    static std::atomic<bool> seen{false};
    if (!seen.load() && regtree_library_present())
        seen = true;
    return seen.load();
}

} // namespace

extern "C" uint32_t instmgr_get_sh_ver_regtreeconn(regtree_conn_t **conn)
{
    if (!regtree_installed())
        return REGTREE_LIB_ABSENT;
    return _regtree_bind(conn, "/oper/show_version/", REGTREE_BIND_READER);
}

extern "C" uint32_t instmgr_get_sh_ver_active_inventory(regtree_conn_t *conn, char **out)
{
    if (conn == nullptr || out == nullptr)
        return 0;
    char path[80];
    snprintf(path, sizeof path, "%s", "package");
    void *data = nullptr;
    uint32_t len = 0;
    uint32_t rc = regtree_item_get(conn, path, REGTREE_KIND_TEXT, &data, &len, 0);
    if (rc != 0) {
        printf("\n%s regtree_item_get failed with rc %d %s", "instmgr_get_sh_ver_active_inventory",
               static_cast<int>(rc), rcode_strerror(rc));
        free(data);
        return rc;
    }
    // The text up to its terminating zero, also when the item lacks one.
    *out = strndup(static_cast<const char *>(data), len);
    free(data);
    return *out ? 0 : REGTREE_NOMEM;
}
