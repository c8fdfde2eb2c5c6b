// Rewrite of package names into "<first part>-<last part>" with repeats merged.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldpath_internal.h"
#include "ldpath_rules.h"
#include "swd/cptr.hpp"

// Builds a second list next to the caller's one, then frees the old strings and their array and
// swaps the new list and count into place. The old memory is released with free(), so it has to
// come from the malloc family. A null argument, an empty list or a failed array allocation returns
// before anything is changed. An error inside the loop still ends in the swap, so the caller gets
// the names made so far together with the error code.
extern "C" LDPATH_API uint64_t instcomm_ldpath_mod_pkg_list(char ***pkg_list, uint32_t *pkg_count)
{
    static constexpr char kOp[] = "instcomm_ldpath_mod_pkg_list";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            if (pkg_list == nullptr) {
                LDP_DBG(0, "Error! pkg_list_p is NULL\n");
                return ldpath::kNullArg;
            }
            if (pkg_count == nullptr) {
                LDP_DBG(0, "Error! pkg_count_p is NULL\n");
                return ldpath::kNullArg;
            }
            char **old_list = *pkg_list;
            const uint32_t old_count = *pkg_count;
            if (old_list == nullptr || old_count == 0) {
                LDP_DBG(1, "pkg list is empty\n");
                return 0;
            }
            // One slot per old name is the most that can be needed, since every name yields one
            // entry or none. Slots left over stay null.
            char **fresh = static_cast<char **>(calloc(old_count, sizeof(char *)));
            if (fresh == nullptr) {
                LDP_DBG(0, "Error! Can't allocate new pkg list\n");
                return ldpath::kNoMem;
            }
            uint32_t made = 0;
            uint64_t rc = 0;
            for (uint32_t i = 0; i < old_count; ++i) {
                const char *name = old_list[i];
                if (name == nullptr) {
                    // Ends the loop but not the function, because the old list must still be freed
                    // and replaced below.
                    rc = ldpath::kNullArg;
                    break;
                }
                std::string_view text(name);
                size_t dash = text.rfind('-');
                if (dash == std::string_view::npos) {
                    LDP_DBG(0, "Can't parse pkg name, %s\n", name);
                    continue;
                }
                std::string_view first = text.substr(0, dash);
                // With "a-b-1.2.3-r5", first is "a-b-1.2.3"; the cut at its last '.' leaves
                // "a-b-1.2", and the form becomes "a-b-1.2-r5".
                size_t dot = first.rfind('.');
                if (dot != std::string_view::npos)
                    first = first.substr(0, dot);
                // The form gets the room it needs, however long the name.
                std::string form = std::string(first) + "-" + std::string(text.substr(dash + 1));
                bool seen = false;
                // Looks at finished entries alone, so the first occurrence of a form decides its
                // position.
                for (uint32_t j = 0; j < made && !seen; ++j)
                    seen = form == fresh[j];
                if (seen) {
                    LDP_DBG(3, "Pkg %s already in the list\n", form.c_str());
                    continue;
                }
                // made moves on only after a successful copy, so a failed one leaves a null slot
                // outside the count.
                if ((fresh[made] = swd::dup_text(form)) == nullptr) {
                    LDP_DBG(0, "Error! Can't allocate new pkg str\n");
                    rc = ldpath::kNoMem;
                    break;
                }
                ++made;
            }
            // The caller holds the rewritten entries, also after a failure.
            for (uint32_t i = 0; i < old_count; ++i)
                free(old_list[i]);
            free(old_list);
            *pkg_list = fresh;
            *pkg_count = made;
            return rc;
        },
        ldpath::kNoMem);
}
