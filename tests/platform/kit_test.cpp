// The shared kit: owned C resources, formatting, line reading, quoting and
// the state-file writer.
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/env.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"
#include "swd/rpm_label.hpp"
#include "swd/secret.hpp"
#include "swd_test_support.h"
#include "sync_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Binary mode keeps the bytes as they are on the disk. A file that can't be opened gives "", the
// same as an empty one, so a comparison with expected text fails instead of throwing.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names come in readdir's order, which is not sorted. The tests here compare directories that
// should hold a single entry; a comparison with several would need a sort first.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> out;
    swd::DirPtr d(opendir(dir.c_str()));
    while (dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
            out.emplace_back(e->d_name);
    }
    return out;
}

// Gives each test a fresh directory, so a listing of it shows exactly what the writer left behind.
class KitFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and is copied to dir_ only afterwards.
        char tmpl[] = "/tmp/swd-kit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + swd::shell_quote(dir_)).c_str()); }
    std::string dir_;
};

// A thread reads the node root while the test adds and removes variables:
// each addition may move the environment's table, which a reader outside
// the lock would be walking (a sanitised build reports the freed table).
TEST(Kit, EnvironmentChangesBesideAReadingThread)
{
    // The root is set before the reader starts and stays the same throughout, so any other answer
    // in the thread is an error.
    swdtest::ScopedEnv root("SWDEPLOY_ROOT", "/kit-root");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // The thread counts mismatches in an atomic and the test checks the total after the join,
    // which gives one failure instead of thousands.
    std::thread reader([&] {
        while (!stop.load())
            if (swd::root_path("/x") != "/kit-root/x")
                ++wrong;
    });
    // Even numbers stay set and odd ones are removed again, so the environment keeps growing by
    // one variable every two rounds, to 1000 in the end. SWD_KIT_0 and SWD_KIT_1 below stand for
    // the two kinds.
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "SWD_KIT_" + std::to_string(i);
        swd::set_env(name.c_str(), std::string(64, 'v'));
        if (i % 2 == 1)
            swd::set_env(name.c_str(), std::nullopt);
    }
    // The reader loops until it sees this flag, so the join would hang if it came first.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(swd::env("SWD_KIT_0"), std::string(64, 'v'));
    EXPECT_EQ(swd::env("SWD_KIT_1"), std::nullopt);
    EXPECT_EQ(swd::env_or("SWD_KIT_1", "unset"), "unset");
}

TEST(Kit, FormatGrowsPastItsSmallBuffer)
{
    EXPECT_EQ(swd::format("%s-%d", "a", 7), "a-7");
    std::string big(1000, 'x');
    EXPECT_EQ(swd::format("<%s>", big.c_str()), "<" + big + ">");
}

// The size counts the terminating NUL. With size 8, "a longer line\n" has room for 7 characters: 6
// of the text and the line end put back, "a long\n". Text without a line end is simply cut to 7,
// and size 1 leaves room for the NUL alone.
TEST(Kit, FixedBufferCutKeepsTheLineEnd)
{
    struct Case {
        std::string text;
        size_t size;
        std::string out;
    } cases[] = {
        {"short\n", 16, "short\n"},         {"exactly 9\n", 11, "exactly 9\n"}, {"a longer line\n", 8, "a long\n"},
        {"no line end here", 8, "no line"}, {"two\nlines\n", 8, "two\nli\n"},   {"x\n", 1, ""},
    };
    for (const auto &c : cases) {
        // One byte more than format_to is told about, filled with '#', shows whether it writes
        // past its limit.
        std::vector<char> buf(c.size + 1, '#');
        // The return value is the length of what was stored, unlike snprintf, which returns the
        // length the whole text would have needed.
        EXPECT_EQ(swd::format_to(buf.data(), c.size, "%s", c.text.c_str()), c.out.size()) << c.text;
        EXPECT_EQ(std::string(buf.data()), c.out) << c.text;
        EXPECT_EQ(buf[c.size], '#') << "nothing past the buffer: " << c.text;
        std::string s = c.text;
        // cut_line's limit counts characters without a NUL, hence one less. Both functions must
        // cut at the same place.
        swd::cut_line(s, c.size - 1);
        EXPECT_EQ(s, c.out) << c.text;
    }
}

// An empty word must become '' or the shell would drop the argument. A single quote can't stand
// inside single quotes, so "it's" closes them, adds an escaped quote and opens them again.
TEST(Kit, ShellQuoteKeepsPlainWordsAndQuotesTheRest)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"pkg-1.0.x86_64.rpm", "pkg-1.0.x86_64.rpm"},
        {"", "''"},
        {"a b", "'a b'"},
        {"x;touch M", "'x;touch M'"},
        {"it's", "'it'\\''s'"},
        {"$(id)", "'$(id)'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(swd::shell_quote(c.in), c.out) << c.in;
}

// A package's NAME, VERSION and RELEASE only in rpm's own characters; the
// refusal names the package and the first tag outside them.
TEST(Kit, PackageLabelsOutsideRpmsCharactersAreRefused)
{
    // An empty refusal means the package is accepted. The position and the tag both matter: '-' is
    // fine inside a NAME but not at its start, and not in a VERSION, where it would blur rpm's
    // name-version-release form.
    struct Case {
        const char *name, *version, *release, *refusal;
    } cases[] = {
        {"quilvane-mgmt", "2.0.0.1", "r611.DFXab12345", ""},
        {"_x+y.z", "1.0~rc1^git2", "1_2+3", ""},
        {"quilvane-x$(id>f)", "1.0", "r1",
         "package p.rpm is refused: its NAME \"quilvane-x$(id>f)\" holds characters a package may not have"},
        {"a b", "1", "1", "package p.rpm is refused: its NAME \"a b\" holds characters a package may not have"},
        {"-rf", "1", "1", "package p.rpm is refused: its NAME \"-rf\" holds characters a package may not have"},
        {".x", "1", "1", "package p.rpm is refused: its NAME \".x\" holds characters a package may not have"},
        {"x%{y}", "1", "1", "package p.rpm is refused: its NAME \"x%{y}\" holds characters a package may not have"},
        {"", "1", "1", "package p.rpm is refused: its NAME \"\" holds characters a package may not have"},
        {"x", "1-2", "1", "package p.rpm is refused: its VERSION \"1-2\" holds characters a package may not have"},
        {"x", "1", "r1;id", "package p.rpm is refused: its RELEASE \"r1;id\" holds characters a package may not have"},
        {"x", "1", "r1\n", "package p.rpm is refused: its RELEASE \"r1\n\" holds characters a package may not have"},
        {"x", "1", "", "package p.rpm is refused: its RELEASE \"\" holds characters a package may not have"},
    };
    // The refusal is compared as a whole, and it repeats the offending value unchanged, even a
    // line end as in "r1\n".
    for (const auto &c : cases)
        EXPECT_EQ(swd::rpm_label_refusal("p.rpm", c.name, c.version, c.release), c.refusal) << c.name;
}

TEST(Kit, SourcePasswordsAreMaskedAndTakenOut)
{
    // Masking keeps the ':' and puts six stars for the password; taking it out drops the ':' as
    // well but keeps the user and '@'. A source without a password comes back unchanged from both.
    struct Case {
        const char *in, *masked, *without;
    } cases[] = {
        // The mask is the same whatever the password's length.
        {"http://u:pw@h:9/d", "http://u:******@h:9/d", "http://u@h:9/d"},
        // The VRF form and a password holding ':' and '@'.
        {"sftp://u:a:b@c@h;vrf1/d", "sftp://u:******@h;vrf1/d", "sftp://u@h;vrf1/d"},
        {"//u:pw@127.0.0.1/x.rpm", "//u:******@127.0.0.1/x.rpm", "//u@127.0.0.1/x.rpm"},
        {"u:pw@h:/d", "u:******@h:/d", "u@h:/d"},
        {"u:a-much-longer-password@h:/d", "u:******@h:/d", "u@h:/d"},
        {"scp://u@h:/d", "scp://u@h:/d", "scp://u@h:/d"},
        {"ftp://h/d", "ftp://h/d", "ftp://h/d"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(swd::mask_source(c.in), c.masked) << c.in;
        EXPECT_EQ(swd::source_without_password(c.in), c.without) << c.in;
    }
    // Each occurrence is replaced separately, so "pwpw" becomes two masks, twelve stars.
    EXPECT_EQ(swd::mask_secret("x pw y pwpw", "pw"), "x ****** y ************");

    // One reading of the user part, to its last '@', for every road: the
    // user, where the host starts, the VRF's ';' and the password put back.
    struct SourceCase {
        const char *in;
        std::optional<std::string> user;
        size_t host, vrf;
        std::optional<std::string> with; // the source with the password "p;w@x"
    } sources[] = {
        {"sftp://u:a;b@c@h;vrf1/d", "u", 15, 16, std::nullopt},
        {"sftp://u@h;vrf1/d", "u", 9, 10, "sftp://u:p;w@x@h;vrf1/d"},
        {"ftp://h;vrf1/d", std::nullopt, 6, 7, std::nullopt},
        {"u:pw@h:/d", "u", 5, std::string::npos, std::nullopt},
        {"http://u:a/b@h/d", "u", 13, std::string::npos, std::nullopt},
    };
    // A password is put in only where there is a user without one; a source with no user, or with
    // a password already, gives nullopt. In the last case the '/' inside the password must not end
    // the user part, so the host starts at 13.
    for (const SourceCase &p : sources) {
        SCOPED_TRACE(p.in);
        EXPECT_EQ(swd::source_user(p.in), p.user);
        EXPECT_EQ(swd::source_host_start(p.in), p.host);
        EXPECT_EQ(swd::source_vrf_separator(p.in), p.vrf);
        EXPECT_EQ(swd::source_with_password(p.in, "p;w@x"), p.with);
    }
    // An empty secret matches at every position, so it must leave the text alone.
    EXPECT_EQ(swd::mask_secret("text", ""), "text");
}

TEST(Kit, ShellQuotedWordsReachTheProgramUnchanged)
{
    // Holds characters the shell would otherwise expand, split at or remove; one of them left
    // unquoted changes the output.
    const std::string word = "a'b \"c\" $(touch /nonexistent) `x` \\ ;|&";
    // "%s" makes printf print its argument as it is, with no line end and no reading of
    // backslashes, so the output is exactly the word the shell passed on.
    swd::PipePtr p(popen(("printf %s " + swd::shell_quote(word)).c_str(), "r"));
    ASSERT_TRUE(p);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p.get());
    EXPECT_EQ(swd::close_pipe(p), 0);
    EXPECT_EQ(std::string(buf, n), word);
}

TEST(Kit, LineReaderReadsLongLinesAndALastLineWithoutNewline)
{
    std::string longline(10000, 'y');
    // The blank second line must come back as an empty string, distinct from the nullopt that ends
    // the loop; otherwise reading would stop after "one".
    std::string text = "one\n\n" + longline + "\nlast";
    // The stream reads straight from text's buffer, so text is declared first and outlives it.
    swd::FilePtr f(fmemopen(text.data(), text.size(), "r"));
    ASSERT_TRUE(f);
    swd::LineReader r(f.get());
    std::vector<std::string> got;
    while (auto l = r.next())
        got.emplace_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", longline, "last"}));
    // next() ends with nullopt in any case; failed() tells a plain end of file from a read error.
    EXPECT_FALSE(r.failed());
}

void free_array(char **items, uint32_t count)
{
    platform_free_string_array(items, count);
}

TEST(Kit, CListOwnsAndReleasesAPointerCountList)
{
    swd::c_list<char *, free_array> list;
    EXPECT_TRUE(list.empty());
    // The test plays the part of a C function that fills a pointer and a count through out
    // parameters. The list owns the array and its strings from then on, so the test frees nothing
    // itself.
    char **items = static_cast<char **>(std::calloc(2, sizeof(char *)));
    items[0] = swd::dup_text("a");
    items[1] = swd::dup_text("bc");
    *list.out_items() = items;
    *list.out_count() = 2;
    ASSERT_EQ(list.size(), 2u);
    std::string joined;
    for (char *s : list)
        joined += s;
    EXPECT_EQ(joined, "abc");
    // The move must empty the source, or both lists would free the same array.
    swd::c_list<char *, free_array> moved = std::move(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(moved.size(), 2u);
}

TEST(Kit, UniqueFdClosesOnResetAndMove)
{
    // The plain number is kept so that the kernel can be asked about it once both owners are gone.
    int raw = open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        swd::UniqueFd a(raw);
        swd::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
    }
    // The check holds because nothing opens a descriptor after the block, which could take the
    // same number again.
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(swd::rc_errno(RC_FAC_INSTLIB, ENOENT), RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT));
}

// The new file is on the disk before it takes the name, and the directory is
// flushed after the rename.
TEST_F(KitFiles, AtomicWriteReplacesWholeWithTheModeAndLeavesNoTemporary)
{
    const std::string path = dir_ + "/state";
    // Written before the journal starts, so the journal covers the replacing write alone. Its
    // mode, 0600, differs from the second one, which shows that the mode comes from the call and
    // not from the old file.
    ASSERT_EQ(swd::atomic_write_file(path, "old", 0600), 0);
    swdtest::sync_journal_start();
    ASSERT_EQ(swd::atomic_write_file(path, "new contents", 0640), 0);
    std::string why;
    EXPECT_TRUE(swdtest::synced_before_rename(swdtest::sync_journal_take(), path, &why)) << why;
    EXPECT_EQ(read_all(path), "new contents");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"state"});
}

TEST_F(KitFiles, AtomicWriteFailureLeavesTheOldFile)
{
    const std::string path = dir_ + "/state";
    ASSERT_EQ(swd::atomic_write_file(path, "old", 0644), 0);
    // The error number is the return value itself, not left in errno for the caller.
    EXPECT_EQ(swd::atomic_write_file(dir_ + "/missing/state", "x", 0644), ENOENT);
    // A directory in the way: the rename fails, the temporary goes.
    ASSERT_EQ(mkdir((dir_ + "/busy").c_str(), 0755), 0);
    // Gives the directory content, so the last check can show that the failed write left it as it
    // was.
    ASSERT_EQ(mkdir((dir_ + "/busy/sub").c_str(), 0755), 0);
    EXPECT_NE(swd::atomic_write_file(dir_ + "/busy", "x", 0644), 0);
    EXPECT_EQ(read_all(path), "old");
    EXPECT_EQ(dir_entries(dir_ + "/busy"), std::vector<std::string>{"sub"});
}

// SIGKILL can't be caught or blocked, so the writer gets no chance to tidy up, much like a loss of
// power to the process.
void kill_self(const char *)
{
    raise(SIGKILL);
}

TEST_F(KitFiles, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole)
{
    const std::string path = dir_ + "/checkpoint";
    // Old and new contents differ in both letter and length, so a partly written or mixed file
    // can't pass for the old one.
    const std::string old_bytes(64 * 1024, 'o');
    ASSERT_EQ(swd::atomic_write_file(path, old_bytes, 0644), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so the hook exists in the child alone and the parent's own writes go
        // on as usual.
        swd::detail::set_atomic_write_hook(kill_self);
        swd::atomic_write_file(path, std::string(128 * 1024, 'n'), 0644);
        // Reached only if the hook did not kill the child; the exit then fails the WIFSIGNALED
        // check. _exit also keeps the child from running the parent's exit handlers.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_all(path), old_bytes);
}

} // namespace
