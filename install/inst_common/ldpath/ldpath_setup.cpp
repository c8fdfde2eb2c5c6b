// Process-wide state of libactiveview: debug settings, domain roots, card
// types, statistics handles and the packaging-format record, with their
// start-up, setters and the card-instance file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "ldpath_internal.h"
#include "ldpath_private.h"
#include "ldpath_setup.h"
#include "strsafe.h"
#include "swd/rc.hpp"

extern "C" {
// Holds the settings, roots, card names and statistics handles that the exported functions share,
// and reads the card-instance file. instcomm_ldpath_init registers the statistics and fills the
// card names; the card-name lookup also fills them on demand, so it works before start-up. The
// root setters keep the caller's pointer, whereas instcomm_get_package_root_path hands out a copy.
// The variables are plain globals written without a lock, so they are meant to be set before other
// threads use them.
LDPATH_API uint16_t g_inst_common_debug_verbosity_level = 0;
LDPATH_API int32_t g_inst_common_debug_prefix = 0;

LDPATH_API const char *g_install_tolvaran_package_root = "/opt/ostrela/tolvaran/packages";
LDPATH_API const char *g_install_view_tolvaran_root = "/opt/ostrela/tolvaran";
LDPATH_API const char *g_install_zorv_package_root = "/opt/ostrela/ZORV/packages";
LDPATH_API const char *g_install_view_zorv_root = "/pkg";
LDPATH_API const char *g_install_zel_package_root = "/opt/ostrela/ZEL/packages";
LDPATH_API const char *g_install_view_zel_root = "/pkg";

// Indexed by card type. The entries are null until fill_card_types has run, which matters to code
// that reads the array directly.
LDPATH_API char *ldpath_card_type_str[LDPATH_CARD_TYPE_COUNT] = {};

// Both handles are null until instcomm_ldpath_init has registered them.
LDPATH_API ship_handle_t icldph_rpm_op_counter_hdl = nullptr;
LDPATH_API ship_handle_t icldph_rpm_op_time_hdl = nullptr;
}

namespace
{

bool g_card_types_filled = false;

void fill_card_types()
{
    // Makes repeated calls harmless: without it each one would overwrite the copies from the call
    // before and lose them.
    if (g_card_types_filled)
        return;
    // The position is the card type, from 0 for "rp" to 4 for "sp", so the order must not change.
    // The names are duplicated because the exported array holds non-const pointers.
    static const char *const kNames[LDPATH_CARD_TYPE_COUNT] = {"rp", "drp", "lc", "sc", "sp"};
    for (int i = 0; i < LDPATH_CARD_TYPE_COUNT; ++i)
        ldpath_card_type_str[i] = strdup(kNames[i]);
    g_card_types_filled = true;
}

// Item names as the statistics service shows them, padded with blanks.
std::string padded(const char *name, size_t width)
{
    std::string s(name);
    // Only lengthens: the 32 characters of "GET FILES FROM RPM QUERY COUNTER" get 5 blanks to
    // reach 37, and a name already wide enough stays whole.
    if (s.size() < width)
        s.resize(width, ' ');
    return s;
}

} // namespace

extern "C" LDPATH_API uint64_t instcomm_ldpath_init(void)
{
    static constexpr char kOp[] = "instcomm_ldpath_init";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            // Static, so the character pointers passed to ship_register stay valid after this
            // function returns.
            static const std::string counters[2] = {padded("GET FILES FROM RPM QUERY COUNTER", 37),
                                                    padded("GET PKG LIST FROM RPM QUERY COUNTER", 37)};
            static const std::string hists[2] = {padded("GET FILES FROM RPM QUERY TIME", 36),
                                                 padded("GET PKG LIST FROM RPM QUERY TIME", 36)};
            const char *counter_names[2] = {counters[0].c_str(), counters[1].c_str()};
            const char *hist_names[2] = {hists[0].c_str(), hists[1].c_str()};

            uint64_t rc = ship_register("INSTCOMM_LDPH", program_invocation_short_name, SHIP_KIND_COUNTER, 2,
                                        counter_names, 2, &icldph_rpm_op_counter_hdl);
            if (rc != 0) {
                // The histogram is not tried after this, and its handle keeps the value it had.
                LDP_DBG(0, "%s: Failed to register SHIP Counter for RPM \n\n", kOp);
            } else {
                rc = ship_register("INSTCOMM_LDPH", program_invocation_short_name, SHIP_KIND_HISTOGRAM, 2, hist_names,
                                   2, &icldph_rpm_op_time_hdl);
                if (rc != 0)
                    LDP_DBG(0, "%s: Failed to register SHIP Histogram  for RPM \n\n", kOp);
            }
            // Runs whatever the registrations returned, so card names are there even without
            // statistics.
            fill_card_types();
            return rc;
        },
        ldpath::kNoMem);
}

extern "C" LDPATH_API void instcomm_set_install_view_root(const char *root)
{
    static constexpr char kOp[] = "instcomm_set_install_view_root";
    // Stores the pointer, not the text, so the string must live as long as the root is in use.
    g_install_view_zorv_root = root;
    LDP_DBG(1, "Set install zorv view root %s\n", ldpath::or_null(root));
}

extern "C" LDPATH_API void instcomm_set_install_package_root(const char *root)
{
    static constexpr char kOp[] = "instcomm_set_install_package_root";
    // Kept by pointer as well. Null is accepted here, but instcomm_get_package_root_path then
    // returns kNullArg for this type.
    g_install_zorv_package_root = root;
    LDP_DBG(1, "Set install zorv package root %s\n", ldpath::or_null(root));
}

extern "C" LDPATH_API void instcomm_ldpath_set_debug_verbosity_level(uint32_t level)
{
    static constexpr char kOp[] = "instcomm_ldpath_set_debug_verbosity_level";
    // Only the low 16 bits count: 65536 becomes 0 and 65537 becomes 1. The new level already
    // applies to the debug line that follows.
    g_inst_common_debug_verbosity_level = static_cast<uint16_t>(level & 0xffffu);
    LDP_DBG(1, "Set verbose level %d\n", g_inst_common_debug_verbosity_level);
}

extern "C" LDPATH_API uint16_t instcomm_ldpath_get_debug_verbosity_level(void)
{
    return g_inst_common_debug_verbosity_level;
}

extern "C" LDPATH_API void instcomm_ldpath_set_debug_prefix_type(int32_t kind)
{
    static constexpr char kOp[] = "instcomm_ldpath_set_debug_prefix_type";
    g_inst_common_debug_prefix = kind;
    LDP_DBG(1, "Set debug prefix type %d\n", kind);
}

extern "C" LDPATH_API const char *instcomm_ldpath_get_card_type_str(int32_t card_type)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_card_type_str";
    fill_card_types();
    if (card_type >= 0 && card_type < LDPATH_CARD_TYPE_COUNT)
        return ldpath_card_type_str[card_type];
    LDP_DBG(0, "%s: Invalid card type=%d is passed\n", kOp, card_type);
    // An empty string instead of null, so the result can be printed directly. Neither this nor a
    // card name is the caller's to free.
    return "";
}

extern "C" LDPATH_API uint64_t instcomm_get_package_root_path(int32_t vm_type, char **root_out)
{
    static constexpr char kOp[] = "instcomm_get_package_root_path";
    const char *root = nullptr;
    // A type other than these two fails before root_out is looked at and leaves it unchanged.
    if (vm_type == INST_VM_TYPE_TOLVARAN)
        root = g_install_tolvaran_package_root;
    else if (vm_type == INST_VM_TYPE_ZORV)
        root = g_install_zorv_package_root;
    else
        return ldpath::kFailed;
    if (root == nullptr || root_out == nullptr) {
        LDP_DBG(0, "Error! Can't copy package root path, strdup failed\n");
        return ldpath::kNullArg;
    }
    size_t len = strlen(root);
    // The caller owns this copy and releases it with free(). If the allocation fails, *root_out is
    // null.
    char *copy = static_cast<char *>(malloc(len + 1));
    *root_out = copy;
    if (copy == nullptr) {
        LDP_DBG(0, "Error! Can't copy package root path, strdup failed\n");
        return ldpath::kNoMem;
    }
    if (strncpy_s(copy, len + 1, root) != 0) {
        LDP_DBG(0, "Error! Can't copy package root path, strdup failed\n");
        return ldpath::kNullArg;
    }
    return 0;
}

extern "C" LDPATH_API void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info)
{
    instcomm_pkg_fmt_store(info, 0xffu);
}

extern "C" LDPATH_API uint64_t read_card_instance_from_file(const char *root, char *buf, int32_t size)
{
    static constexpr char kOp[] = "read_card_instance_from_file";
    return ldpath::no_throw(
        [&]() -> uint64_t {
            std::string path = ldpath::path_below_root(root ? root : "/", "/root/card_instances.txt");
            struct stat st = {};
            if (stat(path.c_str(), &st) != 0) {
                int err = errno;
                LDP_DBG(1, "INFO: Could not stat %s instance file, rc=%d (%s)\n\n", path.c_str(), err, strerror(err));
                // A file that cannot be examined is no error: the result is 0 and buf is not
                // written, so the caller has to give it a defined content beforehand.
                return 0;
            }
            // One byte more than the file size, so that even an empty file asks for a non-empty
            // buffer. Its read then returns 0 and ends as a failure.
            size_t want = static_cast<size_t>(st.st_size) + 1;
            std::unique_ptr<char, decltype(&free)> content(static_cast<char *>(calloc(want, 1)), &free);
            if (!content)
                return ldpath::kNoMem;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                LDP_DBG(1, "Could not open instance file, rc=%d (%s)\n\n", err, strerror(err));
                return swd::rc_errno(RC_FAC_INSTLIB, err);
            }
            ssize_t got = read(fd, content.get(), want);
            // Closed before the result is judged, so no later return has to take care of the
            // descriptor.
            close(fd);
            if (got < 1) {
                LDP_DBG(0, "Error reading instance file: read %d instead of %zu bytes\n\n", static_cast<int>(got),
                        want);
                return ldpath::kFailed;
            }
            // The last byte read is taken as the line end. "card 12\n" has 8 bytes, byte 7 becomes
            // zero, and the text after the first blank is "12".
            content.get()[got - 1] = '\0';
            LDP_DBG(1, "INFO: buf read is %s\n\n", content.get());
            // The first blank decides, so later ones stay in the result: "a b c" gives "b c".
            const char *blank = strchr(content.get(), ' ');
            if (blank == nullptr)
                return ldpath::kFailed;
            // Tested this late, so a missing or malformed file is reported first whatever buffer
            // was passed.
            if (buf == nullptr || size <= 0)
                return ldpath::kNullArg;
            // Text that does not fit is cut to size - 1 characters and terminated, and the
            // function still returns 0.
            snprintf(buf, static_cast<size_t>(size), "%s", blank + 1);
            LDP_DBG(1, "INFO: card_inst read is %s\n\n", buf);
            return 0;
        },
        ldpath::kNoMem);
}
