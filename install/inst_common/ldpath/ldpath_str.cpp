// Load-path strings: joining elements with ':' and splitting them again.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldpath_internal.h"
#include "ldpath_str.h"
#include "swd/cptr.hpp"

namespace
{

// Joins the present elements with single ':'; an empty element after others
// gives two adjacent ':' and an empty first one leaves no trace.
template <typename Get>
uint64_t join_elements(const char *kOp, uint32_t count, Get element, char **out, ldpath::ErrText *err)
{
    // The text is built without a count of present elements: the test for an empty string below
    // decides whether a ':' is due. The elements "", "a", null, "", "b" leave "", "a", "a", "a:"
    // and "a::b" in turn, so the result is "a::b".
    std::string joined;
    for (uint32_t i = 0; i < count; ++i) {
        const char *e = element(i);
        // A null element is passed over before the separator is added, so it leaves no ':' behind,
        // unlike an empty text that follows others.
        if (e == nullptr)
            continue;
        if (!joined.empty())
            joined += ':';
        joined += e;
    }
    // The caller gets a copy of its own because the std::string ends with this function. With no
    // elements, or just null ones, the text copied here is empty.
    char *copy = swd::dup_text(joined);
    if (copy == nullptr) {
        LDP_DBG(0, "Error! Can't allocate loadpath_str\n");
        // The variant over plain texts has no place for an error text and passes null here; its
        // callers learn of the failure through the result alone.
        if (err)
            err->add("Failed to allocate memory\n");
        return ldpath::kNoMem;
    }
    LDP_DBG(3, "Loadpath str: %s\n", copy);
    ldpath::log_line("Loadpath str: %s\n", copy);
    *out = copy;
    return 0;
}

// The non-empty parts of text between ':' characters.
std::vector<std::string_view> split_elements(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The bound is <= so that a start just behind the last character is still looked at; the step
    // to end + 1 then ends the loop. For "a::b" the starts are 0, 2 and 3: "a" is kept, the empty
    // part at 2 is dropped, "b" is kept, and the next start, 5, is past the size of 4.
    while (pos <= text.size()) {
        size_t end = text.find(':', pos);
        if (end == std::string_view::npos)
            end = text.size();
        // The parts are views into the caller's text, not copies, so they hold as long as that
        // text does.
        if (end > pos)
            parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

} // namespace

extern "C" LDPATH_API uint64_t instcomm_ldpath_create_ldpath_str(const ldpath_pkg *pkg_list, uint32_t pkg_count,
                                                                 char **ldpath_str, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_create_ldpath_str";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            LDP_DBG(2, "Entering function %s, num pkg %d \n", kOp, static_cast<int>(pkg_count));
            ldpath::log_line("Entering function %s, num pkg %d\n", kOp, static_cast<int>(pkg_count));
            uint64_t rc;
            // A null list is accepted together with a count of 0, since the element function is
            // then not called; the result is an empty load path, not a failure.
            if (ldpath_str == nullptr || (pkg_list == nullptr && pkg_count != 0)) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            } else {
                rc = join_elements(
                    kOp, pkg_count, [&](uint32_t i) { return pkg_list[i].install_path; }, ldpath_str, &err);
            }
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            ldpath::log_line("Leaving  function %s, rc = %lx\n", kOp, rc);
            err.deliver(err_str);
            return rc;
        },
        ldpath::kNoMem);
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_create_ldpath_str2(char **texts, uint32_t count, char **ldpath_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_create_ldpath_str2";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            LDP_DBG(2, "Entering function %s, num pkg %d \n", kOp, static_cast<int>(count));
            ldpath::log_line("Entering function %s, num pkg %d\n ", kOp, static_cast<int>(count));
            uint64_t rc;
            if (ldpath_str == nullptr || (texts == nullptr && count != 0)) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            } else {
                rc = join_elements(
                    kOp, count, [&](uint32_t i) { return texts[i]; }, ldpath_str, nullptr);
            }
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            ldpath::log_line("Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}

// The order of the checks matters for what the caller sees: a missing list place gives kNullArg
// without a text, a missing count place gives kNullArg with one, and a null string adds a text yet
// keeps the result 0.
extern "C" LDPATH_API uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath_str, char ***pkg_list,
                                                                            int32_t *pkg_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_packages_from_ldpath_str";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            ldpath::ErrText err;
            uint64_t rc = 0;
            LDP_DBG(2, "Entering function %s, ldpath '%s' \n", kOp, ldpath::or_null(ldpath_str));
            if (pkg_list == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                rc = ldpath::kNullArg;
            } else if (pkg_count == nullptr) {
                LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
                err.add("Hit an unexpected NULL pointer while getting packages from loadpath string\n");
                rc = ldpath::kNullArg;
            } else if (ldpath_str == nullptr) {
                LDP_DBG(2, "Loadpath string is NULL\n");
                err.add("Hit an unexpected NULL pointer while getting packages from loadpath string\n");
            } else {
                std::vector<std::string_view> parts = split_elements(ldpath_str);
                int count = static_cast<int>(parts.size());
                LDP_DBG(3, "Number of packages: %d \n", count);
                ldpath::log_line("Number of packages: %d\n ", count);
                // The array stays null when there are no parts. Callers therefore get a null list
                // with count 0 and need not free an array of no entries.
                char **array = nullptr;
                if (count > 0) {
                    array = static_cast<char **>(calloc(parts.size(), sizeof(char *)));
                    // The null test covers a failed calloc too: the loop is then not entered and
                    // the shared branch below reports the lack of memory.
                    for (int i = 0; array != nullptr && i < count; ++i) {
                        array[i] = swd::dup_text(parts[i]);
                        if (array[i] == nullptr) {
                            // Copy i is the one that failed, so the copies before it are released
                            // and then the array; setting it to null leads to the same branch as a
                            // failed calloc.
                            for (int j = 0; j < i; ++j)
                                free(array[j]);
                            free(array);
                            array = nullptr;
                            break;
                        }
                        LDP_DBG(3, "    Package %d: %s\n", i, array[i]);
                        ldpath::log_line("    Package %d: %s\n", i, array[i]);
                    }
                    if (array == nullptr) {
                        LDP_DBG(0, "Error! Can't allocate package_list\n");
                        err.add("Failed to allocate memory\n");
                        rc = ldpath::kNoMem;
                    }
                }
                // Both places are written together and after the last copy has succeeded, so a
                // failed call leaves the caller's values as they were.
                if (rc == 0) {
                    *pkg_list = array;
                    *pkg_count = count;
                }
            }
            err.deliver(err_str);
            LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
            return rc;
        },
        ldpath::kNoMem);
}
