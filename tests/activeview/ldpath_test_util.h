// Helpers of the libactiveview tests.
#pragma once

#include "ldpath_pkg.h"

#include <string>
#include <vector>

namespace ldtest
{

// Captures what the process writes to standard error while it lives.
class StderrCapture
{
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text(); // stops the capture and returns what was written

  private:
    int saved_ = -1;
    std::string path_;
    bool stopped_ = false;
    std::string text_;
};

// Sets the debug level and prefix for a scope, back to 0 afterwards.
class DebugLevel
{
  public:
    DebugLevel(unsigned level, int prefix = 0);
    ~DebugLevel();
};

// A record with owned texts (free with instcomm_ldpath_pkg_list_delete).
ldpath_pkg make_pkg(const char *name, const char *ver, const char *element, const char *rel = nullptr,
                    int64_t buildtime = 0, bool pi = false, bool optional = false, bool smu = false);

// The install_path of every record.
std::vector<std::string> elements(const ldpath_pkg *list, uint32_t count);

// Takes an operator error text and frees it ("" for none).
std::string take(char *&text);

// Array of C texts over strings that outlive it.
std::vector<char *> c_texts(std::vector<std::string> &texts);

// Whole-text match where "{d}" stands for one digit, "{n}" for one or more
// digits and "{T}" for a debug time stamp ("Dec 14 07:03:17.142").
bool like(const std::string &text, const std::string &pattern);

// Splits text into lines.
std::vector<std::string> lines(const std::string &text);

} // namespace ldtest
