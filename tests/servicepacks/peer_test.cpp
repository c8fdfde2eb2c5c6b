// Operable package files and RPM peers.
#include "instcomm_peer.h"
#include "rcode.h"
#include "sp_test_util.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using sptest::List;
using sptest::Strings;

namespace
{

// Caller-provided name slots, released with the object.
struct Slots {
    // `slots` points into this vector's storage, so the vector must keep the size given at
    // construction. A copied object would point at the other one's names, hence the deleted copy
    // operations.
    std::vector<char *> names;
    uint32_t count = 0;
    inst_name_slots_t slots{};

    // `initial` may hold at most `capacity` names, as they are stored by index. With capacity 4
    // and one name, count starts at 1 and three slots are left for the library to fill.
    explicit Slots(uint32_t capacity, const Strings &initial = {}) : names(capacity, nullptr)
    {
        for (const auto &s : initial)
            names[count++] = strdup(s.c_str());
        slots = {names.data(), capacity};
    }
    ~Slots()
    {
        // All slots are released, not just the first `count`; unused ones are null, which free
        // ignores. Names put in here must therefore come from malloc or strdup.
        for (char *n : names)
            free(n);
    }
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;
    Strings strings() const
    {
        Strings out;
        // A null inside the count is turned into text, because building a std::string from it is
        // undefined; the comparison then fails with a readable difference.
        for (uint32_t i = 0; i < count; ++i)
            out.emplace_back(names[i] != nullptr ? names[i] : "(null)");
        return out;
    }
};

class PeerTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { swdtest::provision_node(root); }
    sptest::ScopedFormat fmt{true};
    swdtest::ScopedRouter conf{root, sptest::router({"x86_64", "arm"}, {"x86_64"})};
    char x86[7] = "x86_64";
    char arm[4] = "arm";
    // The library is given an array of writable strings, so the names are kept in char arrays
    // instead of literals. Their order matters: x86_64 is tried before arm.
    char *archs[2] = {x86, arm};
};

} // namespace

TEST_F(PeerTest, OperableFilesOfTheMakersPackages)
{
    const std::string dir = root.path("/cache/");
    // Package a exists for x86_64 only and package b for both architectures. The notes file has
    // the shape of a package name but lacks the RPM lead, so only its content tells it apart.
    swdtest::write_file(dir + "quilvane-a-1.0-r1.x86_64", sptest::rpm_lead());
    swdtest::write_file(dir + "quilvane-b-1.0-r1.x86_64", sptest::rpm_lead());
    swdtest::write_file(dir + "quilvane-b-1.0-r1.arm", sptest::rpm_lead());
    swdtest::write_file(dir + "quilvane-notes.x86_64", "just text\n");
    struct Case {
        const char *what;
        const char *pkg;
        // These names are in the found list before the call; `found` is the whole list expected
        // afterwards, including them.
        Strings already;
        uint32_t arch_count;
        // With 1 the lists hold bare file names; with 0 each name keeps the directory in front, as
        // in the last case.
        int no_dir;
        Strings found;
        Strings missing;
    } cases[] = {
        {"name without arch", "quilvane-a-1.0-r1", {}, 2, 1, {"quilvane-a-1.0-r1.x86_64"}, {"quilvane-a-1.0-r1.arm"}},
        {"not listed twice",
         "quilvane-a-1.0-r1",
         {"quilvane-a-1.0-r1.x86_64"},
         2,
         1,
         {"quilvane-a-1.0-r1.x86_64"},
         {"quilvane-a-1.0-r1.arm"}},
        {"an RPM named with its arch is expanded",
         "quilvane-b-1.0-r1.x86_64",
         {},
         2,
         1,
         {"quilvane-b-1.0-r1.x86_64", "quilvane-b-1.0-r1.arm"},
         {}},
        {"a file that is no RPM is one file", "quilvane-notes.x86_64", {}, 2, 1, {"quilvane-notes.x86_64"}, {}},
        {"missing, no archs", "quilvane-z-1.0-r1", {}, 0, 1, {}, {}},
        {"paths without the flag",
         "quilvane-a-1.0-r1",
         {},
         2,
         0,
         {dir + "quilvane-a-1.0-r1.x86_64"},
         {dir + "quilvane-a-1.0-r1.arm"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Slots found(4, c.already), missing(4);
        // A name without an architecture is tried with each entry of archs, and every result lands
        // in one of the two lists. With arch_count 0 there is nothing to try, so the absent
        // package z is not even reported as missing.
        instcomm_list_operable_files(dir.c_str(), c.pkg, &found.slots, &found.count, &missing.slots, &missing.count,
                                     c.no_dir, archs, c.arch_count);
        EXPECT_EQ(found.strings(), c.found);
        EXPECT_EQ(missing.strings(), c.missing);
    }
    // A list never grows past its room.
    Slots small(1), missing(1);
    // The package has two files and the list one slot. x86_64 comes first in archs and takes it;
    // the arm file is left out and logged.
    instcomm_list_operable_files(dir.c_str(), "quilvane-b-1.0-r1", &small.slots, &small.count, &missing.slots,
                                 &missing.count, 1, archs, 2);
    EXPECT_EQ(small.strings(), (Strings{"quilvane-b-1.0-r1.x86_64"}));
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "ERROR: No room for quilvane-b-1.0-r1.arm"));
}

// The peers of host packages come from the listing script, also under a
// node root whose path alone is longer than 256 characters: the script's
// path is used whole.
TEST_F(PeerTest, HostPackagePeersFromTheListingScript)
{
    // The second pass adds a directory name of 250 characters, which stays under the usual
    // 255-character limit for a single name while pushing the full path past 256.
    for (const std::string &deep : {std::string(), "/" + std::string(250, 'd')}) {
        SCOPED_TRACE(deep.size());
        // The variable is overridden in the deep pass only. The object lives in the loop body, so
        // the override ends with that pass.
        std::optional<swdtest::ScopedEnv> deeper;
        if (!deep.empty())
            deeper.emplace("SWDEPLOY_ROOT", root.path(deep));
        const std::string dir = root.path(deep + "/cache/");
        // Only the x86_64 file is created. The script also names the arm one, which therefore has
        // to show up as missing.
        swdtest::write_file(dir + "tool-1.0-r1.host.x86_64.rpm", "x");
        // The listing script of the router plane's view: the peers of "tool", a
        // line end alone for a package it does not know, failure for "broken".
        sptest::write_script(root.path(deep + "/pkg/bin/swlist.py"),
                             "for a in \"$@\"; do last=\"$a\"; done\n"
                             "case \"$last\" in\n"
                             "  tool*) echo tool-1.0-r1.host.x86_64.rpm tool-1.0-r1.host.arm.rpm ;;\n"
                             "  broken*) exit 1 ;;\n"
                             "  *) echo ;;\n"
                             "esac\n");
        {
            Slots found(4), missing(4);
            instcomm_list_operable_files(dir.c_str(), "tool-1.0-r1.host.x86_64.rpm", &found.slots, &found.count,
                                         &missing.slots, &missing.count, 1, archs, 2);
            EXPECT_EQ(found.strings(), (Strings{"tool-1.0-r1.host.x86_64.rpm"}));
            EXPECT_EQ(missing.strings(), (Strings{"tool-1.0-r1.host.arm.rpm"}));
        }
        {
            // The first package gets an empty answer, so just its own name is checked, and as no
            // such file was written it is missing. The second makes the script fail, which gives
            // the error code but does not discard the name already recorded.
            List rpms({dir + "other-2.0-r1.host.x86_64.rpm", dir + "broken-1-r1.host.x86_64.rpm"});
            Slots found(4), missing(4);
            EXPECT_EQ(instcomm_get_host_rpm_peers(dir.c_str(), rpms.items, rpms.count, &found.slots, &found.count,
                                                  &missing.slots, &missing.count, 1, archs, 2),
                      0x40101278ca100815ULL);
            EXPECT_EQ(found.strings(), Strings{});
            EXPECT_EQ(missing.strings(), (Strings{"other-2.0-r1.host.x86_64.rpm"}));
        }
    }
}

TEST_F(PeerTest, AdministrationPlaneRpmsNeedEveryArchitecture)
{
    struct Case {
        Strings files;
        // Decides whether the call gets a place for the missing names or null pointers. The first
        // two cases differ only in this.
        bool want_missing;
        uint64_t rc;
        const char *msg;
        Strings missing;
    } cases[] = {
        {{"quilvane-sysadmin-x-1.0-r1.x86_64.rpm"},
         false,
         RC_INSTLIB_FAILED,
         "ERROR! Please include all the peers for 'quilvane-sysadmin-x-1.0-r1.x86_64.rpm'\n",
         {}},
        {{"quilvane-sysadmin-x-1.0-r1.x86_64.rpm"}, true, 0, nullptr, {"quilvane-sysadmin-x-1.0-r1.arm.rpm"}},
        {{"quilvane-sysadmin-x-1.0-r1.arm.rpm", "quilvane-a-1.0-r1.x86_64.rpm",
          "quilvane-sysadmin-x-1.0-r1.x86_64.rpm"},
         false,
         0,
         nullptr,
         {}},
        {{"quilvane-a-1.0-r1.x86_64.rpm", "notes.txt"}, false, 0, nullptr, {}},
        // A name the grammar refuses stops the check with the parser's result.
        {{"quilvane-x.rpmold"},
         false,
         UINT64_MAX,
         "Either file is not proper or error in getting rpm metadata from rpm file\n",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files[0] + (c.want_missing ? " with missing list" : ""));
        List files(c.files), missing;
        int missing_count = -1;
        char *msg = nullptr;
        // Without a missing list, an absent peer is an error with a message; with one, the same
        // files give 0 and the absent name is handed back. Peers need not be adjacent: in the
        // third case another RPM stands between them. The lone quilvane-a RPM passes, since the
        // rule covers only the sysadmin names.
        uint64_t rc = instcomm_check_for_rpm_peers(files.items, nullptr, files.count, &msg,
                                                   c.want_missing ? &missing.items : nullptr,
                                                   c.want_missing ? &missing_count : nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, c.rc);
        if (c.msg != nullptr) {
            ASSERT_NE(msg, nullptr);
            EXPECT_STREQ(msg, c.msg);
        } else {
            EXPECT_EQ(msg, nullptr);
        }
        // The message belongs to the caller; freeing it is harmless where none was set.
        free(msg);
        if (c.want_missing) {
            // The library counts in an int and List in a uint32_t, so the count is carried over by
            // hand before the names are read.
            missing.count = static_cast<uint32_t>(missing_count);
            EXPECT_EQ(missing.strings(), c.missing);
        }
    }
}

TEST_F(PeerTest, ThirdpartyPeersAndTheBitmapLimit)
{
    List files({"tool-1.0-r1.host.x86_64.rpm", "tool-1.0-r1.zorv.x86_64.rpm"}), peers;
    int peer_count = -1;
    // The host and zorv RPMs are given, so the admin one is the only peer returned: names already
    // in the input are not repeated.
    ASSERT_EQ(instcomm_check_for_rpm_peers(files.items, nullptr, files.count, nullptr, nullptr, nullptr, &peers.items,
                                           &peer_count),
              0u);
    peers.count = static_cast<uint32_t>(peer_count);
    EXPECT_EQ(peers.strings(), (Strings{"tool-1.0-r1.admin.x86_64.rpm"}));
    {
        // A hook that fails names no peers, whatever it printed.
        std::filesystem::remove(root.path("/pkg/bin/swhook.py"));
        // The script prints a plausible name before it exits with 1, so a caller that ignored the
        // exit status would report one peer here.
        swdtest::write_script(root.path("/pkg/bin/swhook.py"), "echo half-1.0-r1.admin.x86_64.rpm\nexit 1\n");
        List none;
        int none_count = -1;
        ASSERT_EQ(instcomm_check_for_rpm_peers(files.items, nullptr, files.count, nullptr, nullptr, nullptr,
                                               &none.items, &none_count),
                  0u);
        // The count may still be -1 if the call did not set it. Cast directly, that would become
        // 4294967295 names to read, so it is raised to 0 first.
        none.count = static_cast<uint32_t>(std::max(none_count, 0));
        EXPECT_EQ(none.strings(), Strings{});
    }

    uint8_t bits = 0;
    // arm is second in the router's architecture list, so its mark is bit 1, which has the value
    // 2.
    update_check_marks(2, &bits, "arm");
    EXPECT_EQ(bits, 2u);

    // Nine architectures do not fit the byte of a file: the check refuses.
    swdtest::ScopedRouter nine(root,
                               sptest::router({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "x86_64"}, {"x86_64"}));
    // x86_64 is now ninth, at index 8. Its mark would be 256, beyond the 255 a byte can hold, so
    // no bit is set.
    bits = 0;
    update_check_marks(2, &bits, "x86_64");
    EXPECT_EQ(bits, 0u);
    List admin({"quilvane-sysadmin-x-1.0-r1.x86_64.rpm"});
    char *msg = nullptr;
    // An absent peer gives the same return code, so only the text of the message shows that the
    // limit was the cause.
    EXPECT_EQ(instcomm_check_for_rpm_peers(admin.items, nullptr, admin.count, &msg, nullptr, nullptr, nullptr, nullptr),
              RC_INSTLIB_FAILED);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(sptest::contains(msg, "More than 8 architectures")) << msg;
    free(msg);
}
