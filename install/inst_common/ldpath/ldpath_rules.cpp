// Activation and deactivation rules: the next package list of a load path
// from its current string and the packages of the request.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ldpath_deps.h"
#include "ldpath_internal.h"
#include "ldpath_rules.h"
#include "ldpath_str.h"
#include "swd/cptr.hpp"

namespace
{

// Computes the next package list of a load path under three rules: replace, add and remove. The
// exported functions check their arguments and enter through run_rule, which collects the error
// text and guards against exceptions. Each rule calls begin_rule to split the current string into
// ActiveElements and to size a ResultList, then fills records at next() and counts them with
// commit(). These two objects free everything on an early return. The caller's result pointers are
// written after the last step that can fail, so a failed rule leaves them as they were.
constexpr const char *kRelMarker = "/tmp/err_msg_UT_stub_parse_pkg_rel";

// The active elements of a load-path string, released with the object.
struct ActiveElements {
    // Filled through its address by the split in begin_rule. Strings and array are freed one by
    // one, so ownership of both passes to this object.
    char **list = nullptr;
    int32_t count = 0;
    ~ActiveElements()
    {
        for (int32_t i = 0; list != nullptr && i < count; ++i)
            free(list[i]);
        free(list);
    }
};

// The result array of a rule: records are filled one by one at next() and
// count once commit() is called; everything is released unless handed over.
class ResultList
{
  public:
    bool allocate(size_t capacity)
    {
        // calloc() may return null for zero elements, which would look like lack of memory when
        // there is nothing active and nothing to add. One slot avoids that.
        capacity_ = capacity > 0 ? capacity : 1;
        list_ = static_cast<ldpath_pkg *>(calloc(capacity_, sizeof(ldpath_pkg)));
        return list_ != nullptr;
    }
    ~ResultList()
    {
        // Null after release() or a failed allocation; in both cases there is nothing left to free
        // here.
        if (list_ == nullptr)
            return;
        // The committed records and the one being filled, if any.
        for (size_t i = 0; i <= made_ && i < capacity_; ++i)
            clear(list_[i]);
        free(list_);
    }
    // Hands out the same slot until commit() is called, so a rejected record can be cleared and
    // its slot reused. The slot exists because each input takes at most one and allocate() was
    // given the number of inputs.
    ldpath_pkg &next() { return list_[made_]; }
    void commit() { ++made_; }
    uint32_t made() const { return made_; }
    const ldpath_pkg &at(uint32_t i) const { return list_[i]; }
    // Whether a filled record has this element (a null element is in none).
    bool holds(const char *element) const
    {
        // The record being filled is not compared, as it lies at index made_.
        for (uint32_t i = 0; element != nullptr && i < made_; ++i) {
            if (list_[i].install_path != nullptr && strcmp(list_[i].install_path, element) == 0)
                return true;
        }
        return false;
    }
    // Ends the ownership: with list_ null the destructor does nothing, and the receiver has to
    // free the strings of each record and the array.
    ldpath_pkg *release()
    {
        ldpath_pkg *l = list_;
        list_ = nullptr;
        return l;
    }
    static void clear(ldpath_pkg &r)
    {
        free(r.pkg_name);
        free(r.pkg_ver);
        free(r.install_path);
        free(r.pkg_rel);
        // Leaves no freed pointer behind. The destructor also visits the slot at made_, so a
        // record cleared by the replace rule is cleared a second time there.
        r = ldpath_pkg{};
    }

  private:
    ldpath_pkg *list_ = nullptr;
    size_t capacity_ = 0;
    uint32_t made_ = 0;
};

// Splits text at its last '-'.
bool cut_last_dash(std::string_view text, std::string_view &before, std::string_view &after)
{
    // "a-b-1.0" gives "a-b" and "1.0". Without a '-' the outputs keep their values. Both are views
    // into text, which must outlive them.
    size_t dash = text.rfind('-');
    if (dash == std::string_view::npos)
        return false;
    before = text.substr(0, dash);
    after = text.substr(dash + 1);
    return true;
}

bool same(const char *a, const char *b)
{
    // Two nulls do not count as equal, so a null entry in a remove list matches nothing.
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Splits the current load-path string (the split's own segments come first)
// and makes room for the result: every active element and `extra` records.
// The replace rule adds no text of its own when the room cannot be made.
uint64_t begin_rule(const char *kOp, const char *ldpath_str, size_t extra, bool alloc_text, ActiveElements &active,
                    ResultList &result, ldpath::ErrText &err)
{
    uint64_t rc = instcomm_ldpath_get_packages_from_ldpath_str(ldpath_str, &active.list, &active.count, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", rc);
        err.add("Failed to get packages from loadpath string\n");
        return rc;
    }
    // This sum is what keeps next() inside the array: a rule commits no more than one record per
    // active element and per new package.
    if (!result.allocate(extra + static_cast<size_t>(active.count))) {
        LDP_DBG(0, "Error! Can't allocate package_list\n");
        if (alloc_text)
            err.add("Failed to allocate memory\n");
        return ldpath::kNoMem;
    }
    return 0;
}

// Copies install_path, pkg_name, pkg_ver (and pkg_rel when asked) of a new
// package, with its build time and flags.
uint64_t copy_new_package(const char *kOp, const ldpath_pkg &p, ldpath_pkg &r, bool with_rel, ldpath::ErrText &err)
{
    struct Copy {
        const char *from;
        char **to;
        const char *what;
    };
    // The release must stay the last row, because the loop below stops at it when no release is
    // wanted and would skip any row after it.
    const Copy copies[] = {{p.install_path, &r.install_path, "Error! Can't dup install path\n"},
                           {p.pkg_name, &r.pkg_name, "Error! Can't dup pkg_name\n"},
                           {p.pkg_ver, &r.pkg_ver, "Error! Can't dup pkg_ver\n"},
                           {p.pkg_rel, &r.pkg_rel, "Error! Can't dup release\n"}};
    for (const Copy &c : copies) {
        if (c.to == &r.pkg_rel && !with_rel)
            break;
        // A missing source string and a failed copy share the operator text but differ in the
        // return code. Strings copied before the failure remain in the record and are freed with
        // the ResultList.
        if (c.from == nullptr || (*c.to = swd::dup_text(c.from)) == nullptr) {
            LDP_DBG(0, "%s", c.what);
            err.add("Failed to allocate memory\n");
            return c.from == nullptr ? ldpath::kNullArg : ldpath::kNoMem;
        }
    }
    r.buildtime = p.buildtime;
    r.attrs_known = p.attrs_known;
    r.is_pi_pkg = p.is_pi_pkg;
    r.is_optional_pkg = p.is_optional_pkg;
    r.is_smu_pkg = p.is_smu_pkg;
    return 0;
}

// Copies the name, version and (when given) release parts of an active
// element into the record.
uint64_t copy_parts(const char *kOp, ldpath_pkg &r, std::string_view name, std::string_view ver, const char *rel,
                    ldpath::ErrText &err)
{
    // The chain stops at the first copy that fails. A null rel is no failure; it leaves pkg_rel
    // null.
    const char *fail = nullptr;
    if ((r.pkg_name = swd::dup_text(name)) == nullptr)
        fail = "Error! Can't dup pkg name\n";
    else if ((r.pkg_ver = swd::dup_text(ver)) == nullptr)
        fail = "Error! Can't dup pkg ver\n";
    else if (rel != nullptr && (r.pkg_rel = swd::dup_text(rel)) == nullptr)
        fail = "Error! Can't dup pkg rel\n";
    if (fail == nullptr)
        return 0;
    LDP_DBG(0, "%s", fail);
    err.add("Failed to allocate memory\n");
    return ldpath::kNoMem;
}

// Works in two passes. New packages are placed first, so that each active element can then be
// tested against them and either dropped into the replaced text or appended.
uint64_t replace_rule(const char *kOp, const ldpath_pkg *new_pkgs, uint32_t new_count, const char *ldpath_str,
                      ldpath_pkg **pkg_list, uint32_t *pkg_count, char **replaced, const char *root,
                      ldpath::ErrText &err)
{
    ActiveElements active;
    ResultList result;
    uint64_t rc = begin_rule(kOp, ldpath_str, new_count, false, active, result, err);
    if (rc != 0)
        return rc;
    // Runs parallel to the first records of result: one mark is pushed per commit and none for a
    // skipped repeat, so hostos[j] belongs to result.at(j).
    std::vector<char> hostos; // host-OS mark of each placed new package
    try {
        // Reserving up front means the later push_back calls need no memory, and a shortage is
        // reported here with its own text.
        hostos.reserve(new_count);
    } catch (const std::bad_alloc &) {
        err.add("Failed to allocate memory\n");
        return ldpath::kNoMem;
    }

    for (uint32_t i = 0; i < new_count; ++i) {
        const ldpath_pkg &p = new_pkgs[i];
        // The first package with a given install path is kept. A null path is in no record, so it
        // goes on to copy_new_package and is refused there as a null argument.
        if (result.holds(p.install_path))
            continue;
        if ((rc = copy_new_package(kOp, p, result.next(), true, err)) != 0)
            return rc;
        result.commit();
        // Name, version and release can be joined without a null test, because copy_new_package
        // has just refused null for each of them.
        std::string full = std::string(p.pkg_name) + "-" + p.pkg_ver + "-" + p.pkg_rel;
        if (full.size() > 253)
            full.resize(253);
        hostos.push_back(instcomm_is_hostos_pkg(full.c_str()) ? 1 : 0);
    }
    // Marks the end of the new packages. Active elements appended later lie beyond it, so they
    // cannot replace one another.
    const uint32_t placed_new = result.made();
    const bool new_fmt = ldpath::new_pkg_fmt();
    std::string replaced_text;

    for (int32_t a = 0; a < active.count; ++a) {
        const char *element = active.list[a];
        ldpath_pkg &r = result.next();
        if ((r.install_path = swd::dup_text(element)) == nullptr) {
            LDP_DBG(0, "Error! Can't dup install path\n");
            err.add("Failed to allocate memory\n");
            return ldpath::kNoMem;
        }
        uint64_t buildtime = 0; // seconds since the epoch
        // Asked for before the name match, so an unknown build time fails the whole rule even for
        // an element that would have been replaced.
        rc = instcomm_get_package_buildtime(nullptr, element, &buildtime, root, 1, err.place());
        if (rc != 0) {
            err.add("Failed to get buildtime for package %s\n", element);
            return rc;
        }
        // In the new format "foo-1.0-r2" is cut twice, into rel "r2", ver "1.0" and name "foo". In
        // the old format rest stays the whole element and one cut follows, so "foo-1.0" gives
        // "foo" and "1.0".
        std::string_view rest = element, rel, name, ver;
        if (new_fmt) {
            bool cut = cut_last_dash(element, rest, rel);
            if (a == 0 && ldpath::take_marker(kRelMarker)) {
                LDP_DBG(0, "Error! parse pkg rel\n");
                err.add("Failed to parse package release for package %.*s\n", static_cast<int>(rest.size()),
                        rest.data());
                return ldpath::kFailed;
            }
            if (!cut) {
                LDP_DBG(0, "Error! parse pkg rel\n");
                err.add("Failed to parse package release for package %s\n", element);
                return ldpath::kFailed;
            }
        }
        if (!cut_last_dash(rest, name, ver)) {
            LDP_DBG(0, "Error! parse pkg ver\n");
            err.add("Failed to parse package version for package %.*s\n", static_cast<int>(rest.size()), rest.data());
            return ldpath::kFailed;
        }
        // The first new package of the same name that is no SMU, or is a
        // host-OS package, takes the element's place.
        bool replace = false;
        // An SMU of the same name does not end the search. If new package 0 is a plain SMU called
        // foo and package 1 is foo without the SMU flag, package 1 still replaces the active foo.
        for (uint32_t j = 0; j < placed_new && !replace; ++j) {
            const ldpath_pkg &n = result.at(j);
            replace = name == n.pkg_name && (!n.is_smu_pkg || hostos[j]);
        }
        if (replace) {
            LDP_DBG(0, "%s() skipping - %.*s\n\n", kOp, static_cast<int>(name.size()), name.data());
            if (!replaced_text.empty())
                replaced_text += ':';
            replaced_text += element;
            // The install path was already copied into the slot. It is freed here and, with no
            // commit, the next element gets the same slot.
            ResultList::clear(r);
            continue;
        }
        std::string rel_text(rel);
        // Null instead of an empty text in the old format, so that pkg_rel stays null there.
        if ((rc = copy_parts(kOp, r, name, ver, new_fmt ? rel_text.c_str() : nullptr, err)) != 0)
            return rc;
        r.buildtime = static_cast<int64_t>(buildtime);
        // Set because the three flags are worked out right here; the add and remove rules leave it
        // zero for active elements.
        r.attrs_known = 1;
        r.is_pi_pkg = ::is_pi_pkg(element, nullptr) ? 1 : 0;
        // Bit 0 says optional and bit 1 says SMU, so a value of 3 sets both flags.
        uint32_t bits = is_optional_smu_pkg(element, root, nullptr);
        r.is_optional_pkg = (bits & 1u) ? 1 : 0;
        r.is_smu_pkg = (bits & 2u) ? 1 : 0;
        result.commit();
    }
    char *replaced_copy = nullptr;
    // Copied before the outputs are touched: if this fails, result still owns all records and
    // frees them. With nothing replaced the caller receives null.
    if (!replaced_text.empty() && (replaced_copy = swd::dup_text(replaced_text)) == nullptr)
        return ldpath::kNoMem;
    *pkg_count = result.made();
    *pkg_list = result.release();
    *replaced = replaced_copy;
    return 0;
}

// Takes the opposite order to the replace rule: active elements first, then the new packages. An
// active element therefore wins over a new package with the same install path, and nothing is
// dropped by name.
uint64_t add_rule(const char *kOp, const ldpath_pkg *new_pkgs, uint32_t new_count, const char *ldpath_str,
                  ldpath_pkg **pkg_list, uint32_t *pkg_count, swprofile_pkg_info **bt_table, uint32_t bt_count,
                  ldpath::ErrText &err)
{
    ActiveElements active;
    ResultList result;
    uint64_t rc = begin_rule(kOp, ldpath_str, new_count, true, active, result, err);
    if (rc != 0)
        return rc;
    for (int32_t a = 0; a < active.count; ++a) {
        const char *element = active.list[a];
        ldpath_pkg &r = result.next();
        if ((r.install_path = swd::dup_text(element)) == nullptr) {
            LDP_DBG(0, "Error! Can't dup install path\n");
            err.add("Failed to allocate memory\n");
            return ldpath::kNoMem;
        }
        // The table is optional and may contain null entries. The first match counts; an element
        // without one keeps the build time 0 from the zeroed array.
        for (uint32_t t = 0; bt_table != nullptr && t < bt_count; ++t) {
            const swprofile_pkg_info *e = bt_table[t];
            // The name is a fixed array that need not end in a zero byte, hence the bounded
            // compare. That alone would let a full array match a longer element: with 4 bytes
            // holding "abcd", "abcde" would compare equal. The length test rules this out.
            if (e != nullptr && strncmp(e->name, element, sizeof e->name) == 0 && strlen(element) < sizeof e->name) {
                r.buildtime = e->build_time;
                break;
            }
        }
        std::string_view name, ver;
        if (!cut_last_dash(element, name, ver)) {
            LDP_DBG(0, "Error! parse pkg ver\n");
            err.add("Failed to parse package version for package %s\n", element);
            return ldpath::kFailed;
        }
        // No release is passed, as the element was cut just once into name and version.
        if ((rc = copy_parts(kOp, r, name, ver, nullptr, err)) != 0)
            return rc;
        result.commit();
    }
    for (uint32_t i = 0; i < new_count; ++i) {
        const ldpath_pkg &p = new_pkgs[i];
        // By now the list holds the active elements as well as earlier new packages, so this one
        // test covers both kinds of repeat.
        if (result.holds(p.install_path))
            continue;
        // Without the release wanted, a new package whose pkg_rel is null is accepted here, while
        // the replace rule refuses it.
        if ((rc = copy_new_package(kOp, p, result.next(), false, err)) != 0)
            return rc;
        result.commit();
    }
    *pkg_count = result.made();
    *pkg_list = result.release();
    return 0;
}

// Keeps the order of the remaining elements and needs no extra room. When everything is removed
// the count is 0 but the array is not null, so the caller still has an array to free.
uint64_t remove_rule(const char *kOp, char **remove_list, uint32_t remove_count, const char *ldpath_str,
                     ldpath_pkg **pkg_list, uint32_t *pkg_count, ldpath::ErrText &err)
{
    ActiveElements active;
    ResultList result;
    uint64_t rc = begin_rule(kOp, ldpath_str, 0, true, active, result, err);
    if (rc != 0)
        return rc;
    const bool new_fmt = ldpath::new_pkg_fmt();
    for (int32_t a = 0; a < active.count; ++a) {
        const char *element = active.list[a];
        bool removed = false;
        // The whole element has to match, version included: "foo-1.0" does not remove "foo-1.1". A
        // null list removes nothing.
        for (uint32_t k = 0; remove_list != nullptr && k < remove_count && !removed; ++k)
            removed = same(remove_list[k], element);
        if (removed)
            continue;
        // Reached for kept elements alone, so an element that cannot be parsed does not stand in
        // the way of its own removal.
        ldpath_pkg &r = result.next();
        if ((r.install_path = swd::dup_text(element)) == nullptr) {
            LDP_DBG(0, "Error! Can't dup install path\n");
            err.add("Failed to allocate memory\n");
            return ldpath::kNoMem;
        }
        std::string_view rest = element, rel, name, ver;
        if (new_fmt) {
            bool forced = a == 0 && ldpath::take_marker(kRelMarker);
            if (forced || !cut_last_dash(element, rest, rel)) {
                LDP_DBG(0, "Error! parse pkg rel\n");
                err.add("Hit an internal error while parsing the package name to extract release string\n");
                return ldpath::kFailed;
            }
        }
        if (!cut_last_dash(rest, name, ver)) {
            LDP_DBG(0, "Error! parse pkg ver\n");
            err.add("Hit an internal error while parsing the package name to extract version string\n");
            return ldpath::kFailed;
        }
        std::string rel_text(rel);
        // Build time and attributes stay zero in these records; only the path and the name parts
        // are filled.
        if ((rc = copy_parts(kOp, r, name, ver, new_fmt ? rel_text.c_str() : nullptr, err)) != 0)
            return rc;
        result.commit();
    }
    *pkg_count = result.made();
    *pkg_list = result.release();
    return 0;
}

// The frame of every rule: entry and exit lines, the argument check, the
// operator text handed to the caller, no exception past the library.
template <typename Rule> uint64_t run_rule(const char *kOp, uint32_t count, bool args_ok, char **err_str, Rule &&rule)
{
    // Declared outside the guarded call, so text that a rule added before an exception can still
    // be delivered.
    ldpath::ErrText err;
    uint64_t rc;
    LDP_DBG(2, "Entering function %s, num pkg %d \n", kOp, static_cast<int>(count));
    if (!args_ok) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        rc = ldpath::kNullArg;
    } else {
        rc = ldpath::no_throw([&] { return rule(err); });
    }
    err.deliver(err_str);
    LDP_DBG(2, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

} // namespace

extern "C" LDPATH_API uint64_t instcomm_ldpath_replace_pkg_list(const ldpath_pkg *new_pkgs, uint32_t new_count,
                                                                const char *ldpath_str, ldpath_pkg **pkg_list,
                                                                uint32_t *pkg_count, char **replaced,
                                                                swprofile_pkg_info ** /*bt_table*/,
                                                                uint32_t /*bt_count*/, const char *root, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_replace_pkg_list";
    // new_pkgs may be null when the count is 0; the result is then the active elements alone,
    // split into records. The load-path string and root are passed on unchecked.
    bool args_ok = pkg_list && pkg_count && replaced && (new_pkgs || new_count == 0);
    return run_rule(kOp, new_count, args_ok, err_str, [&](ldpath::ErrText &err) {
        return replace_rule(kOp, new_pkgs, new_count, ldpath_str, pkg_list, pkg_count, replaced, root, err);
    });
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_add_pkg_list(const ldpath_pkg *new_pkgs, uint32_t new_count,
                                                            const char *ldpath_str, ldpath_pkg **pkg_list,
                                                            uint32_t *pkg_count, swprofile_pkg_info **bt_table,
                                                            uint32_t bt_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_add_pkg_list";
    // A null build-time table is allowed, since the rule tests for it.
    bool args_ok = pkg_list && pkg_count && (new_pkgs || new_count == 0);
    return run_rule(kOp, new_count, args_ok, err_str, [&](ldpath::ErrText &err) {
        return add_rule(kOp, new_pkgs, new_count, ldpath_str, pkg_list, pkg_count, bt_table, bt_count, err);
    });
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_remove_pkg(char **remove_list, uint32_t remove_count,
                                                          const char *ldpath_str, ldpath_pkg **pkg_list,
                                                          uint32_t *pkg_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_remove_pkg";
    // remove_list is left out of the check because the rule treats null as nothing to remove.
    bool args_ok = pkg_list && pkg_count;
    return run_rule(kOp, remove_count, args_ok, err_str, [&](ldpath::ErrText &err) {
        return remove_rule(kOp, remove_list, remove_count, ldpath_str, pkg_list, pkg_count, err);
    });
}
