// The rpm front and the fixture tool on real packages: packages built with
// rpmbuild and given the system's own tags pass `rpm -K`, install into a
// private node root, and their tags read back through the front and librpm.
#include "rpm_fixture.h"
#include "rpmtagnum.h"
#include "swd_test_support.h"

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

using swdfixture::run_argv;

namespace
{

const std::string front = std::string(SWD_BUILD_DIR) + "/platform-bin/rpm";

// The key;value query the metadata cache runs.
const char *const kv_format =
    "SUPPCARDS;%{SUPPCARDS};PREFIXES;%{PREFIXES};NAME;%{NAME};VERSION;%{VERSION};RELEASE;%{RELEASE};OS;%{VMTYPE};"
    "PACKAGE_TYPE;%{PACKAGETYPE};PACKAGE_PRESENCE;%{PACKAGEPRESENCE};RESTART_TYPE;%{RESTARTTYPE};INSTALL_METHOD;%{"
    "Installmethod};PARENT_VERSION;%{PARENTVERSION};PIPD;%{PIPD};PLATFORM;%{OSTRELAHW};ARCH;%{ARCH};ZORVRELEASE;%{"
    "ZORVRELEASE};CARDTYPE;%{CARDTYPE};LICENSE;%{LICENSE};SUMMARY;%{SUMMARY};\\n";

// PREFIXES is "(none)" because the recipe sets no such tag. The line ends in a real newline, while
// the format holds a backslash and an n for rpm to expand.
const char *const kv_answer =
    "SUPPCARDS;RP,LC;PREFIXES;(none);NAME;quilvane-mgmt;VERSION;2.0.0.1;RELEASE;r611.DFXab12345;OS;XR;"
    "PACKAGE_TYPE;SMU;PACKAGE_PRESENCE;OPTIONAL;RESTART_TYPE;process;INSTALL_METHOD;normal;PARENT_VERSION;2.0.0.0;"
    "PIPD;PI;PLATFORM;quilvane;ARCH;x86_64;ZORVRELEASE;7.1.1;CARDTYPE;rp;LICENSE;Test;SUMMARY;mgmt [50%] {x};\n";

// The output includes the front's error messages, which the failure tests search.
struct Result {
    int rc;
    std::string out;
};

Result run(std::vector<std::string> argv)
{
    Result r;
    r.rc = run_argv(argv, &r.out);
    return r;
}

class RpmFrontTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        swdfixture::RpmRecipe n;
        n.name = "quilvane-mgmt";
        n.version = "2.0.0.1";
        n.release = "r611.DFXab12345";
        n.group = "YOSS-ZORV";
        // Brackets, braces and the percent sign mean something in a query format, so this shows
        // that a value holding them is printed unchanged.
        n.summary = "mgmt [50%] {x}";
        // Nothing in the node root provides this, which is why the installs below pass --nodeps.
        n.requires_ = {"yosszorv-base >= 1.0"};
        n.obsoletes = {"quilvane-mgmt-old"};
        n.files = {{"/opt/quilvane/mgmt.txt", "mgmt\n"}};
        n.tags = {{"SUPPCARDS", "RP,LC"},
                  {"VMTYPE", "XR"},
                  {"PACKAGETYPE", "SMU"},
                  {"PACKAGEPRESENCE", "OPTIONAL"},
                  {"RESTARTTYPE", "process"},
                  {"Installmethod", "normal"},
                  {"PARENTVERSION", "2.0.0.0"},
                  {"PIPD", "PI"},
                  {"OSTRELAHW", "quilvane"},
                  {"ZORVRELEASE", "7.1.1"},
                  {"CARDTYPE", "rp"}};
        new_pkg = swdfixture::build_rpm(n, pkgs);

        swdfixture::RpmRecipe o;
        o.name = "quilvane-base";
        o.version = "6.1.2";
        o.release = "r1";
        // The old format sets no own tags; it packs such values into the group, separated by
        // slashes.
        o.group = "YOSS-ZORV/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst";
        o.files = {{"/opt/quilvane/base.txt", "base\n"}};
        old_pkg = swdfixture::build_rpm(o, pkgs);
    }

    // root is a member of the base class, so it already exists when this initialiser uses it.
    std::string pkgs = root.path("/pkgs");
    std::string new_pkg, old_pkg;
};

std::string tag_value(Header h, const char *name)
{
    // The tag is looked up by its computed number. The returned pointer belongs to the header, so
    // the text is copied before the header can go away, and a missing tag becomes an empty string.
    const char *v = headerGetString(h, swd::rpmtag::number(name));
    return v ? v : "";
}

} // namespace

TEST_F(RpmFrontTest, FixturePackagesVerifyAndInstallIntoTheNodeRoot)
{
    for (const auto &p : {new_pkg, old_pkg}) {
        Result k = run({front, "-K", p});
        EXPECT_EQ(k.rc, 0) << k.out;
        EXPECT_NE(k.out.find("digests OK"), std::string::npos) << k.out;
    }
    Result i = run({front, "-i", "--nodeps", new_pkg, old_pkg});
    ASSERT_EQ(i.rc, 0) << i.out;
    EXPECT_EQ(root.read("/opt/quilvane/mgmt.txt"), "mgmt\n");
    // The database was created below the node root, next to the installed files.
    EXPECT_TRUE(std::filesystem::exists(root.path("/var/lib/rpm")));

    Result q = run({front, "-qa", "--qf", "%{NAME} %{GROUP}\\n"});
    EXPECT_EQ(q.rc, 0);
    EXPECT_NE(q.out.find("quilvane-base YOSS-ZORV/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst\n"), std::string::npos)
        << q.out;
    EXPECT_NE(q.out.find("quilvane-mgmt YOSS-ZORV\n"), std::string::npos) << q.out;

    // A caller's own --root wins over the node root.
    std::string other = root.path("/other");
    std::filesystem::create_directories(other);
    ASSERT_EQ(run({front, "--root", other, "-i", "--nodeps", old_pkg}).rc, 0);
    EXPECT_TRUE(std::filesystem::exists(other + "/opt/quilvane/base.txt"));
    // The exact output shows that the other root has a database of its own: quilvane-mgmt,
    // installed in the node root, is not listed.
    Result names = run({front, "-qa", "--root", other, "--qf", "%{NAME}\\n"});
    EXPECT_EQ(names.out, "quilvane-base\n");
}

TEST_F(RpmFrontTest, OwnTagsFromPackageFilesAndTheDatabase)
{
    // The package is not installed yet, so these values can only come from the file.
    Result p = run({front, "-qp", "--queryformat", kv_format, new_pkg});
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.out, kv_answer);

    ASSERT_EQ(run({front, "-i", "--nodeps", new_pkg, old_pkg}).rc, 0);
    // The same format must give the same answer from the database, here with the package name
    // placed before the option.
    Result q = run({front, "-q", "quilvane-mgmt", "--qf", kv_format});
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(q.out, kv_answer);

    // The installed-package listing: an old-format package has none of the
    // own tags.
    Result a = run({front, "-qa", "--qf=%{NAME} %{PACKAGETYPE} %{PACKAGEPRESENCE}\\n"});
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(a.out.find("quilvane-mgmt SMU OPTIONAL\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("quilvane-base (none) (none)\n"), std::string::npos) << a.out;

    // The group has to match as a whole: quilvane-base, whose group only begins with YOSS-ZORV, is
    // left out.
    Result g = run({front, "-q", "-g", "YOSS-ZORV", "--qf", "%{NAME} %{PIPD}\\n"});
    EXPECT_EQ(g.out, "quilvane-mgmt PI\n");
}

TEST_F(RpmFrontTest, LibrpmReadsOwnTagsByNumberFromFilesAndDatabase)
{
    ASSERT_EQ(run({front, "-i", "--nodeps", new_pkg}).rc, 0);
    // Loads rpm's configuration into this process. The two calls at the end of the test drop it
    // again, so that it does not carry over into later tests.
    ASSERT_EQ(rpmReadConfigFiles(nullptr, nullptr), 0);
    // The node root's database, also for the key ring of the package read.
    rpmPushMacro(nullptr, "_dbpath", nullptr, "/var/lib/rpm", RMIL_CMDLINE);
    rpmts ts = rpmtsCreate();
    // The database path is taken below this root, so the iterator further down reads the node's
    // database and not the host's.
    rpmtsSetRootDir(ts, root.dir().c_str());
    FD_t fd = Fopen(new_pkg.c_str(), "r.ufdio");
    Header h = nullptr;
    ASSERT_EQ(rpmReadPackageFile(ts, fd, new_pkg.c_str(), &h), RPMRC_OK);
    Fclose(fd);
    EXPECT_EQ(tag_value(h, "SUPPCARDS"), "RP,LC");
    EXPECT_EQ(tag_value(h, "Installmethod"), "normal");
    struct rpmtd_s td;
    // With HEADERGET_MINMEM the data may point into the header itself, so td is released before
    // the header is.
    ASSERT_TRUE(headerGet(h, swd::rpmtag::number("CARDTYPE"), &td, HEADERGET_MINMEM));
    // The tag is stored as an array even when it holds a single value.
    EXPECT_EQ(td.type, RPM_STRING_ARRAY_TYPE);
    EXPECT_EQ(td.count, 1u);
    rpmtdFreeData(&td);
    headerFree(h);

    rpmdbMatchIterator mi = rpmtsInitIterator(ts, RPMDBI_LABEL, "quilvane-mgmt", 0);
    ASSERT_NE(mi, nullptr);
    // The header belongs to the iterator and is valid only until the iterator moves on or is
    // freed. It is therefore read first and gets no headerFree of its own.
    Header dbh = rpmdbNextIterator(mi);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(tag_value(dbh, "VMTYPE"), "XR");
    EXPECT_EQ(tag_value(dbh, "PACKAGEPRESENCE"), "OPTIONAL");
    rpmdbFreeIterator(mi);
    rpmtsFree(ts);
    rpmFreeMacros(nullptr);
    rpmFreeRpmrc();
}

TEST_F(RpmFrontTest, FailuresAreNonZeroAndOtherCommandsPassThrough)
{
    // The unknown tag is tried alone and beside an own tag, because formats with own tags need the
    // front to fill them. Rows with status 0 show that ordinary queries still work.
    struct Case {
        std::vector<std::string> argv;
        int rc;
        const char *says;
    } cases[] = {
        {{front, "-qp", "--qf", "%{NOSUCHTAG}\\n", new_pkg}, 1, "unknown tag"},
        {{front, "-qp", "--qf", "%{NOSUCHTAG} %{PIPD}\\n", new_pkg}, 1, "unknown tag"},
        {{front, "-q", "nothere", "--qf", "%{PIPD}\\n"}, 1, "package nothere is not installed"},
        {{front, "-qp", "--qf", "%{PIPD}\\n", root.path("/pkgs/missing.rpm")}, 1, "missing.rpm"},
        {{front, "-qpR", "--qf", "%{PIPD}\\n", new_pkg}, 1, "-qpR"},
        {{front, "-qp", "--qf", "[%{SUPPCARDS}\\n]", new_pkg}, 1, "array iteration"},
        {{front, "-qp", "--qf", "%{NAME}-%{VERSION}\\n", new_pkg}, 0, "quilvane-mgmt-2.0.0.1\n"},
        {{front, "-qp", "--requires", new_pkg}, 0, "yosszorv-base >= 1.0"},
        // A name that reached the command line as an option is refused; after
        // "--" it is a name like any other.
        {{front, "-q", "--eval=%(touch " + root.path("/M") + ")"}, 1, "option --eval=%(touch"},
        {{front, "-e", "--test", "--define", "x %(touch " + root.path("/M") + ")", "p"}, 1, "option --define"},
        {{front, "-qE", "%(touch " + root.path("/M") + ")"}, 1, "option -qE"},
        {{front, "-q", "--", "--eval=%(touch " + root.path("/M") + ")"}, 1, "is not installed"},
        // rpm expands macros in package-file operands, even after "--".
        {{front, "-qp", "--", "x%(touch " + root.path("/M") + ").rpm"}, 1, "which rpm would expand"},
        {{front, "-qp", "--qf", "%{PIPD}\\n", "--", new_pkg}, 0, "PI\n"},
    };
    for (const auto &c : cases) {
        Result r = run(c.argv);
        std::string words;
        for (size_t i = 1; i < c.argv.size(); ++i)
            words += " " + c.argv[i];
        EXPECT_EQ(r.rc, c.rc) << words;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // The %(...) arguments above are macros that would run a shell command if rpm expanded them,
    // and that command would create this file. One check after the loop covers all those rows.
    EXPECT_FALSE(std::filesystem::exists(root.path("/M")));
    // The real rpm hides an unknown tag behind exit status 0; the front does not.
    EXPECT_EQ(
        run({"/usr/bin/rpm", "--root", root.dir(), "--dbpath", "/var/lib/rpm", "-qp", "--qf", "%{NOSUCHTAG}", new_pkg})
            .rc,
        0);
}

// A package cut inside its payload fails its install and its erase test
// with rpm's own words first: nothing of the host's rpm stands before them.
TEST_F(RpmFrontTest, RpmsOwnErrorIsTheFirstLineOfAFailedTransaction)
{
    const std::string cut = root.path("/pkgs/cut.rpm");
    std::string whole = swdtest::read_file(new_pkg);
    // Cutting 32 bytes off the end leaves the headers at the front whole, so the failure is found
    // in the payload and not earlier.
    swdtest::write_file(cut, whole.substr(0, whole.size() - 32));
    struct Case {
        std::vector<std::string> argv;
        const char *first_line_holds;
    } cases[] = {
        {{front, "-i", "--nodeps", "--noscripts", "--", cut}, "does not verify: Payload"},
        {{front, "-e", "--test", "--", "nothere"}, "package nothere is not installed"},
    };
    for (const auto &c : cases) {
        Result r = run(c.argv);
        EXPECT_NE(r.rc, 0) << r.out;
        // Without a newline find returns npos, and substr then takes the whole output.
        std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_NE(first.find(c.first_line_holds), std::string::npos) << r.out;
    }
}

// The fixture tool builds into a folder named relative to the current one.
TEST_F(RpmFrontTest, FixturePackagesBuildIntoARelativeFolder)
{
    std::string here = std::filesystem::current_path();
    // The working directory is shared by the whole process, so it must be put back before the test
    // ends.
    std::filesystem::current_path(root.dir());
    swdfixture::RpmRecipe r;
    r.name = "quilvane-rel";
    r.files = {{"/opt/quilvane/rel.txt", "rel\n"}};
    std::string built;
    // EXPECT, not ASSERT: a throwing build must not leave the test before the directory is
    // restored.
    EXPECT_NO_THROW(built = swdfixture::build_rpm(r, "rel-pkgs"));
    std::filesystem::current_path(here);
    // The recipe names no version or release, so the defaults 1.0.0 and r1 show in the file name,
    // and the result stays relative like the folder passed in.
    EXPECT_EQ(built, "rel-pkgs/quilvane-rel-1.0.0-r1.x86_64.rpm");
    EXPECT_EQ(run({front, "-K", root.path("/") + built}).rc, 0);
}

// Another user's process holding the transaction lock of the node's
// database (a database left readable by all) holds an install or erase back
// for a bounded time only: then the front fails naming the lock and its
// holder; once the holder lets go, the erase runs.
TEST_F(RpmFrontTest, AnotherUsersHoldOfTheLockIsWaitedForAtMostTheBound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(run({front, "-i", "--nodeps", old_pkg}).rc, 0);
    const std::string lock = root.path("/var/lib/rpm/.rpm.lock");
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    // The other user needs search permission on the directories and read permission on the lock
    // file; a read lock asks for no more than that.
    ASSERT_EQ(chmod(root.path("/var/lib/rpm").c_str(), 0755), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    // The erase started below keeps none of them open.
    int up[2], release[2];
    // The first pipe reports that the lock is held, the second keeps the holder waiting until its
    // write end is closed. If the erase inherited that end, the holder would never see end of file
    // and the two would wait for each other.
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t other = fork();
    if (other == 0) {
        close(up[0]);
        // The child drops its own copy of the write end, or its read below would never end.
        close(release[1]);
        // The user changes last, since after that the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = open(lock.c_str(), O_RDONLY);
        struct flock fl {
        };
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        // F_SETLK fails at once instead of waiting. With start and length zero the lock covers the
        // whole file, and it lasts until this process exits.
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(11);
        (void)!write(up[1], "r", 1);
        char c;
        (void)!read(release[0], &c, 1);
        // _exit ends the forked child without running the test program's own exit handlers.
        _exit(0);
    }
    // With this copy closed, the read below returns 0 instead of blocking if the child exits
    // before it has the lock.
    close(up[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1) << "the other user holds no lock";
    {
        // The scale divides the 30 s wait by 30, yet the message still names 30 s. The block keeps
        // the setting away from the second erase.
        swdtest::ScopedEnv fast("SWDEPLOY_CLOCK_SCALE", "30"); // the bound: 1 s
        Result r = run({front, "-e", "--nodeps", "quilvane-base"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.out.find("error: can't create transaction lock on " + lock + ": held by process " +
                             std::to_string(other) + " of user 65534 for 30 s\n"),
                  std::string::npos)
            << r.out;
    }
    // A query by name exits with 0 for an installed package and 1 for a missing one.
    EXPECT_EQ(run({front, "-q", "quilvane-base"}).rc, 0) << "still installed";
    // Released while the erase waits (or before it starts): the erase runs.
    pid_t erase = -1;
    // argv holds pointers into these strings, so args must stay unchanged until the spawn, and the
    // list has to end with a null pointer.
    std::vector<std::string> args = {front, "-e", "--nodeps", "quilvane-base"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Spawned directly because run() returns only when the command has ended, and the lock has to
    // be released while this one is under way.
    ASSERT_EQ(posix_spawn(&erase, front.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // This closes the last write end: the holder reads end of file and exits, and its lock goes
    // with it.
    close(release[1]);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    int st = 0;
    ASSERT_EQ(waitpid(erase, &st, 0), erase);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(run({front, "-q", "quilvane-base"}).rc, 1) << "erased";
    close(up[0]);
}
