// Shared test helpers: a temporary node root per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace swdtest {

// Makes a fresh directory under $TMPDIR (or /tmp), points SWDEPLOY_ROOT at it
// and removes it again at the end of the test. Tests never write outside it.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // dir() + abs (abs starts with '/').
    std::string path(const std::string &abs) const { return dir_ + abs; }
    // Writes a file under the root, creating its parent directories.
    void write(const std::string &abs, const std::string &content) const;
    std::string read(const std::string &abs) const;

private:
    std::string dir_;
    std::string saved_root_;
    bool had_root_ = false;
};

// Test fixture that gives every test its own TempRoot.
class RootedTest : public ::testing::Test {
protected:
    TempRoot root;
};

// Sets an environment variable for the scope of the object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, saved_;
    bool had_ = false;
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);

} // namespace swdtest
