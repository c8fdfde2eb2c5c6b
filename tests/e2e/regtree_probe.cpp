// A reader of the system database in its own process: one get, list or data
// list of a path under a root, printed on one line as "result <code>" and then
// for a get the record's bytes (hexadecimal), for a list and a data list the
// count word and the entries' names.
#include "regtree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const char *op = argv[1];
    regtree_conn_t *conn = nullptr;
    uint32_t rc = _regtree_bind(&conn, argv[2], REGTREE_BIND_READER);
    if (std::strcmp(op, "get") == 0) {
        void *buf = nullptr;
        uint32_t len = 0;
        if (rc == 0)
            rc = regtree_item_get(conn, argv[3], REGTREE_KIND_PARCEL, &buf, &len, 0);
        std::printf("result %x ", rc);
        for (uint32_t i = 0; rc == 0 && i < len; ++i)
            std::printf("%02x", static_cast<const unsigned char *>(buf)[i]);
        std::free(buf);
    } else {
        int32_t count = -1;
        regtree_datalist_t *list = nullptr;
        if (rc == 0)
            rc = std::strcmp(op, "list") == 0 ? regtree_list(conn, argv[3], &count, &list)
                                              : regtree_datalist(conn, argv[3], nullptr, &count, &list, 0);
        std::printf("result %x %d", rc, static_cast<int>(count));
        if (rc == 0 && list != nullptr && regtree_datalist_start(list) == 0) {
            const char *name = nullptr;
            uint32_t kind = 0, len = 0;
            const void *value = nullptr;
            while (regtree_datalist_next(list, &name, &kind, &value, &len, 0) == 0 && name != nullptr)
                std::printf(" %s", name);
        }
        regtree_datalist_free(list);
    }
    std::printf("\n");
    std::fflush(stdout);
    if (conn != nullptr)
        _regtree_unbind(conn);
    return 0;
}
