// A reader of the system database in its own process: reads one parcel item
// of a root and prints "result <code> <bytes>" (hexadecimal) on one line.
#include "regtree.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    regtree_conn_t *conn = nullptr;
    uint32_t rc = _regtree_bind(&conn, argv[1], REGTREE_BIND_READER);
    void *buf = nullptr;
    uint32_t len = 0;
    if (rc == 0)
        rc = regtree_item_get(conn, argv[2], REGTREE_KIND_PARCEL, &buf, &len, 0);
    std::printf("result %x ", rc);
    for (uint32_t i = 0; rc == 0 && i < len; ++i)
        std::printf("%02x", static_cast<const unsigned char *>(buf)[i]);
    std::printf("\n");
    std::fflush(stdout);
    std::free(buf);
    if (conn != nullptr)
        _regtree_unbind(conn);
    return 0;
}
