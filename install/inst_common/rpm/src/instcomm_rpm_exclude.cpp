// Exclude paths for the card types: the rpm options that leave out, when
// packages are installed into a partition of one card type, the files the
// packages carry for the other card types.
#include "instcomm_rpm_vmprep.h"

#include "inst_err_str.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_pkgkind.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_internal.h"
#include "instcomm_rpm_name_tests.h"
#include "swd/format.hpp"
#include "swd/quote.hpp"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Both limits count characters without a terminating zero. A longer suffix is cut to 255, while a
// prefix that would pass 4095 with its suffix stays as it was.
constexpr size_t PREFIX_MAX = 4095;
constexpr size_t SUFFIX_MAX = 255;
// Bounds the index into rpm_card_type_str: values 0 to 4 are looked up, and a larger one leaves
// the local card name empty.
constexpr uint32_t CARD_TYPE_COUNT = 5;

// Splits a comma-separated list, which must not be null. Empty words are dropped, so "a,,b," gives
// "a" and "b"; blanks are not trimmed and would end up in the exclude path.
std::vector<std::string> card_names(const char *list)
{
    std::vector<std::string> out;
    std::string word;
    for (const char *p = list;; ++p) {
        // The terminator counts as a separator too, so that the last word is stored before the
        // loop ends.
        if (*p == ',' || *p == '\0') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return out;
}

// True when `text` begins with `card`, ignoring case, over the card's length.
bool begins_with_card(const std::string &text, const std::string &card)
{
    // The size test keeps a text shorter than the card name from matching. An empty card name
    // would match everything, but card_names never yields one.
    return text.size() >= card.size() && strncasecmp(text.c_str(), card.c_str(), card.size()) == 0;
}

// A tag value that is there: rpm answers "(none)" for a tag a package lacks.
bool present(const char *value)
{
    return value != nullptr && *value != '\0' && std::strcmp(value, "(none)") != 0;
}

// One tag that must be present. The two formats take different arguments: `log` gets the function
// name and the return code, `segment` gets the package, so a new row must keep that order.
struct Required {
    char *package_mdata_t::*field;
    const char *log;
    const char *segment;
};

// The exclude text of one package, or a failure (12 or 22) with the error
// text filled.
uint32_t exclude_text(const char *pkg, const std::string &local, std::string &text, char **err)
{
    static const char *const FN = "instcomm_rpm_create_exclude_path";
    std::shared_ptr<const package_mdata_t> md;
    // The shared pointer keeps the record alive while its raw strings are used below.
    uint64_t rc = pkgmeta::cache_lookup(pkg, 0, nullptr, md);
    if (rc != 0 || !md) {
        IRPM_ERR("Failed to get supported card type \n");
        IRPM_ERR("ERROR: Failed to get supported cards from %s\n", pkg);
        inst_err_str_add_error(err, "Failed to get list of supported cards for RPM %s\n", pkg);
        return 22;
    }
    IRPM_LOG("RPMINFO: pkg %s %s %p\n", pkg, md->suppcards != nullptr ? md->suppcards : "(null)",
             static_cast<const void *>(md->suppcards));
    // A missing card tag returns 12, unlike the 22 of a failed lookup. An empty tag passes and
    // leads to an empty exclude text, provided the tags checked below are present.
    if (md->suppcards == nullptr || std::strcmp(md->suppcards, "(none)") == 0) {
        IRPM_ERR("ERROR: Failed to get supported cards from %s\n", pkg);
        inst_err_str_add_error(err, "Failed to get list of supported cards for RPM %s\n", pkg);
        return 12;
    }
    const std::vector<std::string> cards = card_names(md->suppcards);
    IRPM_LOG("RPMINFO: Rpm name %s\n", pkg);
    static const Required REQUIRED[] = {
        {(&package_mdata_t::prefixes), "RPMERROR: %s Pkg prefix is NULLrc = %d\n",
         "Package prefix for RPM %s is NULL\n"},
        {(&package_mdata_t::name), "RPMERROR: %s Name is NULLrc = %d\n", "Package name for RPM %s is NULL\n"},
        {(&package_mdata_t::os), "RPMERROR: %s Vm type is NULLrc = %d\n", "Package VM type for RPM %s is NULL\n"},
        {(&package_mdata_t::release), "RPMERROR: %s Release is NULLrc = %d\n", "Package release for RPM %s is NULL\n"},
        {(&package_mdata_t::version), "RPMERROR: %s Version is NULLrc = %d\n", "Package version for RPM %s is NULL\n"},
    };
    // The first missing tag ends the call. Past this loop the five fields are neither null nor
    // empty, which the string construction, strcmp and format calls below depend on.
    for (const auto &r : REQUIRED) {
        if (!present((*md).*(r.field))) {
            IRPM_ERR(r.log, FN, 22);
            inst_err_str_add_error(err, r.segment, pkg);
            return 22;
        }
    }
    IRPM_LOG("RPMINFO: Prefix %s\n vmtype %s\npkg_name %s\n release %s\n versipn %s\n", md->prefixes, md->os, md->name,
             md->release, md->version);
    std::string prefix = md->prefixes;
    // For example, prefix "/opt/x" with name "foo", version "1.0" and release "2" becomes
    // "/opt/x/foo-1.0-2". Packages of another os value, and those that either name test picks out,
    // keep the bare prefix.
    if (std::strcmp(md->os, "Tolvaran") == 0 && !instcomm_is_hostos_pkg(pkg) && !instcomm_is_tp_pkg(pkg)) {
        // An administration-plane package lies in a directory of its own.
        std::string suffix = swd::format("/%s-%s-%s", md->name, md->version, md->release);
        if (suffix.size() > SUFFIX_MAX)
            suffix.resize(SUFFIX_MAX);
        // A total of exactly 4095 is still accepted. Beyond that the error is only logged, and the
        // options are built on the prefix without the package directory.
        if (prefix.size() + suffix.size() > PREFIX_MAX)
            IRPM_ERR("ERROR: Not able to update prefix for rpm - %s, due to buffer overflow\n", pkg);
        else
            prefix += suffix;
    }
    text.clear();
    // A one-character prefix such as "/" yields no options, so the package is installed without
    // excludes and the call still succeeds.
    if (prefix.size() < 2)
        return 0;
    // The local name is tested against the listed name, not the reverse: with local "RP2" and
    // cards "LC,rp,all", "rp" and "all" are kept and only "LC" is excluded. An empty local name
    // matches no card, so everything but "all" is excluded. Each option ends in a blank, which
    // separates it from the next.
    for (const auto &c : cards) {
        if (begins_with_card(local, c) || begins_with_card("all", c))
            continue;
        // The prefix comes from the package: it reaches the shell as one word.
        text += "--excludepath=" + swd::shell_quote(prefix + "/" + c) + " ";
    }
    return 0;
}

} // namespace

// Builds one text of exclude options per package, skipping null names and packages that
// instcomm_is_tp_pkg accepts. Skipped ones leave no gap, so an index in the result need not match
// the index in `pkgs`. On success the caller owns the list and its strings; once the arguments
// have passed the check, a failure leaves the count 0 and the list null.
extern "C" uint32_t instcomm_rpm_create_exclude_path(uint32_t pkg_count, char **pkgs, uint32_t card_type,
                                                     uint32_t *exclude_count, char ***exclude_list, char **err_str)
{
    static const char *const FN = "instcomm_rpm_create_exclude_path";
    IRPM_LOG("In %s: processing \n", FN);
    if (pkg_count == 0 || pkgs == nullptr || exclude_count == nullptr || exclude_list == nullptr) {
        IRPM_ERR("ERROR: zero pkg count %s\n", FN);
        return 22;
    }
    *exclude_count = 0;
    *exclude_list = nullptr;
    swd::ErrText err(err_str);
    // Sized for the case that no package is skipped; `n` counts the entries really filled.
    auto **list = static_cast<char **>(calloc(pkg_count, sizeof(char *)));
    if (list == nullptr) {
        IRPM_ERR("temp_exl_path memory could not be allocated\n");
        inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
        return 12;
    }
    std::string local;
    // An unknown card type is logged but not fatal: the empty name then excludes the files of all
    // cards except "all".
    if (card_type < CARD_TYPE_COUNT && rpm_card_type_str[card_type] != nullptr)
        local = rpm_card_type_str[card_type];
    else
        IRPM_ERR("ERROR: Failed to copy local card string\n");

    uint32_t n = 0;
    for (uint32_t i = 0; i < pkg_count; ++i) {
        if (pkgs[i] == nullptr || instcomm_is_tp_pkg(pkgs[i]))
            continue;
        std::string text;
        uint32_t rc = exclude_text(pkgs[i], local, text, err.own());
        if (rc != 0) {
            IRPM_ERR("ERROR: Failed to get proper exclude paths %s\n", FN);
            // Only the `n` entries filled so far are released, since one failing package fails the
            // whole call.
            inst_free_string_list(n, &list);
            return rc;
        }
        // The entry is made to the size of the text built.
        list[n] = strdup(text.c_str());
        if (list[n] == nullptr) {
            IRPM_ERR("temp_exl_path[%d] couldn't be allocated\n", static_cast<int>(i));
            // An empty text may still fit where the long one did not. It holds the package's place
            // in the list, but carries no exclude options.
            list[n] = strdup("");
            if (list[n] == nullptr) {
                inst_free_string_list(n, &list);
                inst_err_str_add_error(err.own(), "Failed to allocate memory\n");
                return 12;
            }
        }
        ++n;
    }
    // When every package was skipped the caller gets a null list with count 0, and the call still
    // returns 0.
    if (n == 0) {
        free(list);
        list = nullptr;
    }
    *exclude_count = n;
    *exclude_list = list;
    return 0;
}
