// The argument layer of the rpm command runner: operation, option mask and
// package list to one "rpm" command line.
#include "instcomm_rpm_cmd.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_rpm_internal.h"
#include "swd/format.hpp"
#include "swd/operand.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Turns install, erase, query and verify requests into one rpm command line and runs it. The short
// entry points fix a mode and option mask and call instcomm_rpm_create_rpm_command_by_mode, which
// maps the mask to names through this table and puts the checked packages after "--". The words
// then go to instcomm_rpm_process_cli, which quotes, joins, times and runs them through
// instcomm_rpm_retry_on_failure. instcomm_rpm_run_command_with_options takes literal options
// instead and, if irpm::new_pkg_fmt() holds, runs the line itself under irpm::RpmLock. Debug texts
// pass through the shared buffer rpm_debug_info_g.
extern "C" const rpm_option_list_t supported_rpm_option_list_g[6] = {
    {INSTCOMM_RPM_OPT_TEST, "--test"},           {INSTCOMM_RPM_OPT_NODEPS, "--nodeps"},
    {INSTCOMM_RPM_OPT_NOSCRIPTS, "--noscripts"}, {INSTCOMM_RPM_OPT_ALLMATCHES, "--allmatches"},
    {INSTCOMM_RPM_OPT_INFO, "--info"},           {INSTCOMM_RPM_OPT_LIST, "--list"},
};

namespace
{

constexpr uint32_t RC_EINVAL = 22;
constexpr uint32_t RC_ENOMEM = 12;
// Longest package text put on a command line (a 1024-byte formatting buffer);
// a longer one is refused, never cut.
constexpr size_t MAX_PKG_ARG = 1023;

void print_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    swd::vformat_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, fmt, ap);
    va_end(ap);
    RPM_PRINT_DEBUG(rpm_debug_info_g);
}

// The NULL for an unknown mode is what makes the caller refuse it, so a new mode needs a case here
// and, if it takes packages, an entry in mode_needs_packages.
const char *mode_flag(uint32_t mode)
{
    switch (mode) {
    case INSTCOMM_RPM_MODE_INSTALL:
        return "-i";
    case INSTCOMM_RPM_MODE_ERASE:
        return "-e";
    case INSTCOMM_RPM_MODE_QUERY_ALL:
        return "-qa";
    case INSTCOMM_RPM_MODE_QUERY:
        return "-q";
    case INSTCOMM_RPM_MODE_VERIFY_ALL:
        return "-Va";
    case INSTCOMM_RPM_MODE_VERIFY:
        return "-V";
    default:
        return nullptr;
    }
}

// False for the two whole-database modes and also for unknown modes; those are refused later, when
// mode_flag finds no flag.
bool mode_needs_packages(uint32_t mode)
{
    return mode == INSTCOMM_RPM_MODE_INSTALL || mode == INSTCOMM_RPM_MODE_ERASE || mode == INSTCOMM_RPM_MODE_QUERY ||
           mode == INSTCOMM_RPM_MODE_VERIFY;
}

// The operands of a command, after "--". Package names that start with "-"
// and over-long texts are refused; install operands are paths, written so
// that none starts with "-".
uint32_t add_operands(std::vector<std::string> &args, uint32_t count, char **list, bool paths)
{
    // Without operands no "--" is added either, so a query of all packages stays plain "rpm -qa".
    if (count == 0)
        return 0;
    // Ends rpm's option parsing, so what follows is read as operands only.
    args.emplace_back("--");
    for (uint32_t i = 0; i < count; ++i) {
        // A text of 1023 characters passes, one of 1024 is refused. The entries must not be NULL
        // here; both callers check that first.
        if (std::strlen(list[i]) > MAX_PKG_ARG) {
            IRPM_ERR("Input package is longer than %d characters (index=%d).\n", static_cast<int>(MAX_PKG_ARG),
                     static_cast<int>(i));
            return RC_EINVAL;
        }
        if (!paths && swd::option_like(list[i])) {
            IRPM_ERR("Input package %s starts with '-' (index=%d).\n", list[i], static_cast<int>(i));
            return RC_EINVAL;
        }
        // args may already hold some operands when a later one is refused; both callers then
        // return without running it.
        args.emplace_back(paths ? swd::path_operand(list[i]) : std::string(list[i]));
    }
    return 0;
}

void print_args(uint32_t option_count, uint32_t pkg_count, const std::vector<std::string> &args)
{
    print_debug("%s: option_count=%d, pkg_count=%d, arg_count=%d\n", "instcomm_rpm_create_rpm_command_by_mode",
                static_cast<int>(option_count), static_cast<int>(pkg_count), static_cast<int>(args.size()));
    for (size_t i = 0; i < args.size(); ++i)
        print_debug("arg_value[%d]=%s\n", static_cast<int>(i), args[i].c_str());
}

// Runs an argument vector through instcomm_rpm_process_cli.
uint32_t process_vector(const std::vector<std::string> &args, char **err_str)
{
    // The pointers borrow the strings of args, which outlive the call; instcomm_rpm_process_cli
    // only reads them, so the cast does no writing.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    return instcomm_rpm_process_cli(static_cast<uint32_t>(argv.size()), argv.data(), err_str);
}

} // namespace

// Zero packages is an error here, so this is called only for modes that need some. It stops at the
// first NULL entry and looks at pointers only, not at the texts.
extern "C" uint32_t check_package_list(uint32_t count, char **list)
{
    if (count == 0) {
        IRPM_ERR("The number of input packages is 0.\n");
        return RC_EINVAL;
    }
    if (list == nullptr)
        return RC_EINVAL;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == nullptr) {
            IRPM_ERR("Input package is NULL (index=%d).\n", static_cast<int>(i));
            return RC_EINVAL;
        }
    }
    return 0;
}

// Hands out the static table itself, not a copy, so the caller must not free it. The count is
// written as a literal and has to change together with the table's size.
extern "C" uint32_t instcomm_rpm_get_supported_rpm_option_list(const rpm_option_list_t **list, uint32_t *count)
{
    if (list == nullptr || count == nullptr) {
        IRPM_LOG_INVALID_ARGS();
        return RC_EINVAL;
    }
    *list = supported_rpm_option_list_g;
    *count = 6;
    return 0;
}

// On success the caller owns the array and each string in it. An empty selection is a success too,
// with a count of 0 and a NULL array. On an error neither output is written.
extern "C" uint32_t instcomm_rpm_get_user_specified_rpm_options(uint32_t mask, uint32_t *count, char ***names)
{
    if (count == nullptr || names == nullptr) {
        IRPM_LOG_INVALID_ARGS();
        return RC_EINVAL;
    }
    // Names come out in table order, whatever the bit values: TEST with NODEPS gives --test, then
    // --nodeps. Bits that match no row are ignored without an error.
    std::vector<const char *> selected;
    for (const auto &row : supported_rpm_option_list_g)
        if (mask & row.ol_option)
            selected.push_back(row.ol_option_name);
    if (selected.empty()) {
        *count = 0;
        *names = nullptr;
        return 0;
    }
    auto **out = static_cast<char **>(std::calloc(selected.size(), sizeof(char *)));
    if (out == nullptr) {
        IRPM_ERR("Failed to create name list (count=%d): no enough memory space\n", static_cast<int>(selected.size()));
        return RC_ENOMEM;
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        out[i] = strdup(selected[i]);
        if (out[i] == nullptr) {
            IRPM_ERR("Failed to duplicate name string (index=%d): no enough memory space\n", static_cast<int>(i));
            // Only the entries before i were duplicated, so exactly those are freed before the
            // array.
            for (size_t j = 0; j < i; ++j)
                std::free(out[j]);
            std::free(out);
            return RC_ENOMEM;
        }
    }
    *count = static_cast<uint32_t>(selected.size());
    *names = out;
    return 0;
}

// For example, mode QUERY with mask INFO and the one package foo gives "rpm -q --info -- foo".
// Options are not checked against the mode; an unsuitable pair is left for rpm to judge.
extern "C" uint32_t instcomm_rpm_create_rpm_command_by_mode(uint32_t mode, uint32_t mask, uint32_t count, char **list)
{
    const char *func = "instcomm_rpm_create_rpm_command_by_mode";
    if (mode_needs_packages(mode) && check_package_list(count, list) != 0) {
        IRPM_ERR("Invalid argument(s) passed to function %s\n", func);
        return RC_EINVAL;
    }
    // Keeps the loops below and add_operands away from list, which is NULL when called from the
    // query-all and verify-all functions.
    if (!mode_needs_packages(mode))
        count = 0;
    print_debug("%s: rc=%d, pkg_count=%d\n", func, 0, static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i)
        print_debug("pkg_list[%d]=%s\n", static_cast<int>(i), list[i]);

    uint32_t option_count = 0;
    char **option_names = nullptr;
    uint32_t rc = instcomm_rpm_get_user_specified_rpm_options(mask, &option_count, &option_names);
    if (rc != 0) {
        IRPM_ERR("Failed to get user specified RPM options: %d\n", static_cast<int>(rc));
        return rc;
    }
    print_debug("%s: rc=%d, options=%d, option_count=%d\n", func, 0, static_cast<int>(mask),
                static_cast<int>(option_count));
    for (uint32_t i = 0; i < option_count; ++i)
        print_debug("option_names[%d]=%s\n", static_cast<int>(i), option_names[i]);

    const char *flag = mode_flag(mode);
    // Found only after the option names were allocated, so they have to be released before
    // returning.
    if (flag == nullptr) {
        IRPM_ERR("Unknown RPM mode passed to function %s\n", func);
        for (uint32_t i = 0; i < option_count; ++i)
            std::free(option_names[i]);
        std::free(option_names);
        return RC_EINVAL;
    }
    std::vector<std::string> args{"rpm", flag};
    for (uint32_t i = 0; i < option_count; ++i)
        args.emplace_back(option_names[i]);
    // args holds its own copies by now; freeing here means the operand check below can return
    // without any cleanup.
    for (uint32_t i = 0; i < option_count; ++i)
        std::free(option_names[i]);
    std::free(option_names);
    // Install alone takes paths, so a file name starting with "-" is accepted and rewritten there,
    // while the other modes refuse such a name.
    if (add_operands(args, count, list, mode == INSTCOMM_RPM_MODE_INSTALL) != 0) {
        IRPM_ERR("Invalid argument(s) passed to function %s\n", func);
        return RC_EINVAL;
    }

    print_args(option_count, count, args);
    // No error text is collected on this route; a failure shows only in the log and the return
    // code.
    rc = process_vector(args, nullptr);
    if (rc != 0)
        IRPM_ERR("Failed to execute a RPM operation in function %s: rc=%d\n", func, static_cast<int>(rc));
    return rc;
}

extern "C" uint32_t instcomm_rpm_install_with_options(uint32_t mask, uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_INSTALL, mask, count, list);
}
extern "C" uint32_t instcomm_rpm_install(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_INSTALL, 0, count, list);
}
// rpm checks the packages and reports problems, but --test keeps it from installing them.
extern "C" uint32_t instcomm_rpm_install_test(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_INSTALL, INSTCOMM_RPM_OPT_TEST, count, list);
}
extern "C" uint32_t instcomm_rpm_install_no_deps(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_INSTALL, INSTCOMM_RPM_OPT_NODEPS, count, list);
}
extern "C" uint32_t instcomm_rpm_install_no_deps_test(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_INSTALL,
                                                   INSTCOMM_RPM_OPT_TEST | INSTCOMM_RPM_OPT_NODEPS, count, list);
}
// The mask goes through unchanged. With INSTCOMM_RPM_OPT_ALLMATCHES, rpm erases all versions that
// match a name instead of refusing an ambiguous one.
extern "C" uint32_t instcomm_rpm_erase_with_options(uint32_t mask, uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_ERASE, mask, count, list);
}
extern "C" uint32_t instcomm_rpm_erase(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_ERASE, 0, count, list);
}
extern "C" uint32_t instcomm_rpm_erase_test(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_ERASE, INSTCOMM_RPM_OPT_TEST, count, list);
}
extern "C" uint32_t instcomm_rpm_query_all(void)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_QUERY_ALL, 0, 0, nullptr);
}
extern "C" uint32_t instcomm_rpm_query_with_options(uint32_t mask, uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_QUERY, mask, count, list);
}
extern "C" uint32_t instcomm_rpm_query_package_info(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_QUERY, INSTCOMM_RPM_OPT_INFO, count, list);
}
extern "C" uint32_t instcomm_rpm_query_package_file_list(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_QUERY, INSTCOMM_RPM_OPT_LIST, count, list);
}
extern "C" uint32_t instcomm_rpm_verify_all(void)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_VERIFY_ALL, 0, 0, nullptr);
}
extern "C" uint32_t instcomm_rpm_verify_with_options(uint32_t mask, uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_VERIFY, mask, count, list);
}
extern "C" uint32_t instcomm_rpm_verify_package(uint32_t count, char **list)
{
    return instcomm_rpm_create_rpm_command_by_mode(INSTCOMM_RPM_MODE_VERIFY, 0, count, list);
}

// The options are literal words and must include the mode, such as -e, because only "rpm" is put
// in front of them. They are not compared with the supported list. pkgs may be NULL when pkg_count
// is 0.
extern "C" uint32_t instcomm_rpm_run_command_with_options(uint32_t option_count, char **options, uint32_t pkg_count,
                                                          char **pkgs, char **err_str)
{
    const char *func = "instcomm_rpm_run_command_with_options";
    if (option_count == 0 || options == nullptr || (pkg_count > 0 && pkgs == nullptr)) {
        IRPM_ERR("Invalid argument passed to function %s\n", func);
        return RC_EINVAL;
    }
    swd::ErrText err(err_str);
    std::vector<std::string> args{"rpm"};
    for (uint32_t i = 0; i < option_count; ++i) {
        if (options[i] == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s\n", func);
            return RC_EINVAL;
        }
        args.emplace_back(options[i]);
    }
    // Has to come before add_operands, which calls strlen on each entry.
    for (uint32_t i = 0; i < pkg_count; ++i) {
        if (pkgs[i] == nullptr) {
            IRPM_ERR("Invalid argument passed to function %s\n", func);
            return RC_EINVAL;
        }
    }
    // The options decide whether the operands are names or paths: both kinds
    // are refused when they start with "-".
    if (add_operands(args, pkg_count, pkgs, false) != 0) {
        IRPM_ERR("Invalid argument passed to function %s\n", func);
        return RC_EINVAL;
    }
    print_args(option_count, pkg_count, args);

    if (irpm::new_pkg_fmt()) {
        // Run directly, without the worker thread; each argument is one
        // shell word followed by a blank.
        std::string line;
        for (const auto &a : args)
            line += swd::shell_quote(a) + " ";
        int status;
        {
            // The inner block limits the lock to the run itself; it is released before the error
            // handling below.
            irpm::RpmLock lock;
            status = wsystem(line.c_str());
        }
        if (status != 0) {
            // Saved at once, because the logging that follows may change errno.
            int e = errno;
            IRPM_ERR("ERROR: %s unable to to prepare rpm install command", func);
            inst_err_str_add_error(err.own(), "Failed to run the command %s (%s)\n", line.c_str(), strerror(e));
            // The low 11 bits carry the errno value: 2 (ENOENT) gives 0xca100002.
            return 0xca100000u | (static_cast<uint32_t>(e) & 0x7ffu);
        }
        return 0;
    }
    uint32_t rc = process_vector(args, err.own());
    if (rc != 0)
        IRPM_ERR("Failed to execute a RPM operation in function %s: rc=%d\n", func, static_cast<int>(rc));
    return rc;
}

// Joins the arguments into one shell line and runs it. A NULL entry counts as an empty string
// instead of ending the list, so argc alone decides how many are read.
extern "C" uint32_t instcomm_rpm_process_cli(uint32_t argc, char **argv, char **err_str)
{
    swd::ErrText err(err_str);
    swd::format_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, "Processing RPM CLI: arg_count=%d\n", static_cast<int>(argc));
    IRPM_LOG(" %s\n", rpm_debug_info_g);
    if (argc == 0 || argv == nullptr) {
        IRPM_LOG_INVALID_ARGS();
        return RC_EINVAL;
    }
    // Every argument is one shell word; ordinary names and options read as
    // they are, anything else is quoted.
    std::vector<std::string> words;
    size_t length = 0;
    for (uint32_t i = 0; i < argc; ++i) {
        words.push_back(swd::shell_quote(argv[i] ? argv[i] : ""));
        // Counts one blank per word, one more than the line needs: "rpm" and "-qa" give 8 for a
        // line of 7 characters. It serves the log and the reserve below.
        length += words.back().size() + 1;
    }
    IRPM_LOG("Length of all the rpm's including the command: %d\n", static_cast<int>(length));
    std::string line;
    line.reserve(length);
    for (const auto &w : words) {
        if (!line.empty())
            line += ' ';
        line += w;
    }
    IRPM_LOG("The command is: %s\n", line.c_str());
    uint64_t stamp = tstamp_get_stamp_fast();

    inst_runcmd_nologs();
    uint64_t rc = instcomm_rpm_retry_on_failure(line.c_str(), 1);

    const uint64_t took = tstamp_get_stamp_fast() - stamp;
    // The time covers the whole retry call and is booked under RPM_STAT_INSTALL for failures,
    // queries and erasures as well.
    irpm::stat_update(RPM_STAT_INSTALL, took);
    // Whole seconds, rounded down: 2,700,000,000 ns is logged as 2.
    auto used = static_cast<unsigned>(took / 1000000000ULL);
    if (rc == 0) {
        IRPM_LOG("RPM install operation completed successfully(rc=%d) using %u seconds.\n", 0, used);
    } else {
        IRPM_ERR("RPM install operation completed with failure (rc=%d) using %u seconds.\n", static_cast<int>(rc),
                 used);
        inst_err_str_add_error(err.own(), "Failed to run the command %s\n", line.c_str());
    }
    // Keeps the low half of the 64-bit result: 0x40101278ca100803 is returned as 0xca100803.
    return static_cast<uint32_t>(rc);
}
