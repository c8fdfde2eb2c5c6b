// The packages of the node's own database that list a file, read with
// librpm from the headers' file lists: no path is looked at on any file
// system, so that the answer depends on the node's database alone.
#include "instcomm_rpm_files.h"

#include "inst_string_list.h"
#include "instcomm_rpm_internal.h"

#include <rpm/rpmdb.h>
#include <rpm/rpmfi.h>
#include <rpm/rpmlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" uint64_t instcomm_rpm_files_by_base(const char *base, char ***paths, char ***owners, uint32_t *count)
{
    if (base == nullptr || paths == nullptr || owners == nullptr || count == nullptr)
        return irpm::RC_NULL;
    *paths = *owners = nullptr;
    *count = 0;
    std::vector<std::pair<std::string, std::string>> found;
    bool gave_up = false;
    uint64_t rc = irpm::read_node_rpmdb(
        [&](rpmts ts) -> uint64_t {
            // Every package is read, kept only when it lists the base name:
            // the database's own file lookups take the directory from the
            // host's file system.
            rpmdbMatchIterator it = rpmtsInitIterator(ts, RPMDBI_PACKAGES, nullptr, 0);
            if (it != nullptr && rpmdbSetIteratorRE(it, RPMTAG_BASENAMES, RPMMIRE_STRCMP, base) != 0) {
                rpmdbFreeIterator(it);
                return irpm::RC_FAILED;
            }
            Header h;
            while (it != nullptr && (h = rpmdbNextIterator(it)) != nullptr) {
                char *nvra = headerGetAsString(h, RPMTAG_NVRA);
                rpmfi fi = rpmfiNew(ts, h, RPMTAG_BASENAMES, RPMFI_FLAGS_QUERY);
                while (fi != nullptr && rpmfiNext(fi) >= 0)
                    if (std::strcmp(rpmfiBN(fi), base) == 0)
                        found.emplace_back(std::string(rpmfiDN(fi)) + rpmfiBN(fi), nvra != nullptr ? nvra : "");
                rpmfiFree(fi);
                std::free(nvra);
            }
            rpmdbFreeIterator(it);
            return 0;
        },
        gave_up);
    if (rc != 0)
        return rc;
    if (found.empty())
        return 0;
    auto list = [&](bool first) {
        auto **out = static_cast<char **>(std::calloc(found.size(), sizeof(char *)));
        for (size_t i = 0; out != nullptr && i < found.size(); ++i)
            out[i] = strdup(first ? found[i].first.c_str() : found[i].second.c_str());
        return out;
    };
    *paths = list(true);
    *owners = list(false);
    const auto n = static_cast<uint32_t>(found.size());
    bool complete = *paths != nullptr && *owners != nullptr;
    for (uint32_t i = 0; complete && i < n; ++i)
        complete = (*paths)[i] != nullptr && (*owners)[i] != nullptr;
    if (!complete) {
        if (*paths != nullptr)
            inst_free_string_list(n, paths);
        if (*owners != nullptr)
            inst_free_string_list(n, owners);
        *paths = *owners = nullptr;
        return irpm::RC_NOMEM;
    }
    *count = n;
    return 0;
}
