/*
 * Gives the tests a controlled process setting and small text tools. A static initializer
 * registers an environment that sets HOME and PATH before the first test and a listener that
 * empties the metadata cache after each one. StderrCapture redirects descriptor 2 to a scratch
 * file and DebugLevel sets globals of the library, so both change process-wide state for the
 * length of a scope. The usual order is to set the level, start the capture, make the call, read
 * text() and compare it with like().
 */
#include "ldpath_test_util.h"

#include "instcomm_rpm_cache.h"
#include "ldpath_setup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "swd_test_support.h"

namespace ldtest
{

namespace
{

// The package metadata library runs rpm: the platform's rpm front goes first
// on PATH (it works on the node root's database) and rpm's own files under
// $HOME stay in a scratch home.
class RpmSetting : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        home_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldpath_home.XXXXXX";
        // mkdtemp replaces the X characters in home_ itself. An empty home_ tells TearDown that
        // there is no directory to remove.
        if (mkdtemp(home_.data()) == nullptr)
            home_.clear();
        setenv("HOME", home_.c_str(), 1);
        std::string path = std::string(SWD_BUILD_DIR) + "/platform-bin:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
    }
    void TearDown() override
    {
        if (!home_.empty())
            std::filesystem::remove_all(home_);
    }

  private:
    std::string home_;
};

// The metadata cache keeps what it learnt of one test's node root: empty it
// after every test.
class CacheCleaner : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &) override { instcomm_rpm_cleanup_rpm_mdata_list(); }
};

// This runs during static initialization, before the tests start. The test framework takes
// ownership of both objects, so they are not deleted here.
const bool g_registered = [] {
    ::testing::AddGlobalTestEnvironment(new RpmSetting);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CacheCleaner);
    return true;
}();

} // namespace

StderrCapture::StderrCapture()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldpath_stderr.XXXXXX";
    int fd = mkstemp(tmpl.data());
    path_ = tmpl;
    // Text buffered earlier must reach the real standard error before descriptor 2 is redirected,
    // or it would count as captured.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::text()
{
    // The first call restores descriptor 2 and keeps the text; later calls, the destructor's among
    // them, return the kept copy.
    if (!stopped_) {
        // Flushing has to come before the descriptor is restored, or buffered lines would miss the
        // file.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        stopped_ = true;
        text_ = swdtest::read_file(path_);
        unlink(path_.c_str());
    }
    return text_;
}

StderrCapture::~StderrCapture()
{
    text();
}

DebugLevel::DebugLevel(unsigned level, int prefix)
{
    g_inst_common_debug_verbosity_level = static_cast<uint16_t>(level);
    g_inst_common_debug_prefix = prefix;
}

DebugLevel::~DebugLevel()
{
    // The values go back to 0, not to what they were before, so a nested object also ends the
    // setting of the outer one.
    g_inst_common_debug_verbosity_level = 0;
    g_inst_common_debug_prefix = 0;
}

ldpath_pkg make_pkg(const char *name, const char *ver, const char *element, const char *rel, int64_t buildtime, bool pi,
                    bool optional, bool smu)
{
    ldpath_pkg p{};
    p.pkg_name = name ? strdup(name) : nullptr;
    p.pkg_ver = ver ? strdup(ver) : nullptr;
    p.install_path = element ? strdup(element) : nullptr;
    p.pkg_rel = rel ? strdup(rel) : nullptr;
    p.buildtime = buildtime;
    p.attrs_known = 1;
    p.is_pi_pkg = pi;
    p.is_optional_pkg = optional;
    p.is_smu_pkg = smu;
    return p;
}

std::vector<std::string> elements(const ldpath_pkg *list, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(list[i].install_path ? list[i].install_path : "(null)");
    return out;
}

std::string take(char *&text)
{
    std::string s = text ? text : "";
    free(text);
    text = nullptr;
    return s;
}

// The pointers lead into the strings themselves and stay valid only while the strings are neither
// changed nor moved.
std::vector<char *> c_texts(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (std::string &t : texts)
        out.push_back(t.data());
    return out;
}

bool like(const std::string &text, const std::string &pattern)
{
    std::string pat;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 3, "{T}") == 0) {
            // The time stamp is expanded first into single letters and digits, so the matching
            // loop needs no case for it.
            pat += "{l}{l}{l} {d}{d} {d}{d}:{d}{d}:{d}{d}.{d}{d}{d}";
            i += 3;
        } else {
            pat += pattern[i++];
        }
    }
    size_t t = 0, p = 0;
    while (p < pat.size()) {
        if (pat.compare(p, 3, "{d}") == 0 || pat.compare(p, 3, "{l}") == 0) {
            bool digit = pat[p + 1] == 'd';
            if (t >= text.size() ||
                (digit ? !isdigit(static_cast<unsigned char>(text[t])) : !isalpha(static_cast<unsigned char>(text[t]))))
                return false;
            ++t;
            p += 3;
        } else if (pat.compare(p, 3, "{n}") == 0) {
            if (t >= text.size() || !isdigit(static_cast<unsigned char>(text[t])))
                return false;
            // Takes the whole run of digits and never steps back, so a digit placed right after
            // "{n}" in a pattern cannot match.
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t])))
                ++t;
            p += 3;
        } else {
            if (t >= text.size() || text[t] != pat[p])
                return false;
            ++t;
            ++p;
        }
    }
    // Leftover text is a mismatch, as the pattern must cover everything.
    return t == text.size();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // A final newline adds no empty last element, while an empty line in between is kept.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace ldtest
