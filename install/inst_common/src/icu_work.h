// Private helpers of the bundle and image functions of libswcommon: work
// files of one call in the root-only scratch directory, and quoted paths.
#pragma once

#include <string>

namespace icu
{

// A new empty file "<scratch dir>/<prefix>.XXXXXX", removed with the object.
// path() is empty when none could be made (errno tells why).
class WorkFile
{
  public:
    explicit WorkFile(const char *prefix);
    ~WorkFile();
    WorkFile(const WorkFile &) = delete;
    WorkFile &operator=(const WorkFile &) = delete;
    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
};

// Reads the descriptor to its end into out; false on a read error.
bool read_all(int fd, std::string &out);

// The shell word of a path (quoting helper).
std::string q(const std::string &word);

// Sleeps one second of the time-stamp clock.
void sleep_one_second();

} // namespace icu
