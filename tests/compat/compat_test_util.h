// Helpers of the compatibility tests: a node root with the script stand-ins,
// the platform's tools first on PATH, the packaging format, the install log
// and test packages with their own tags, requires, provides and obsoletes.
#pragma once

#include "input_fixture.h"
#include "install_test_util.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cache.h"
#include "node_test.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Test packages are described with designated initializers that name only
// the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace compattest
{

using swdtest::contains;
using swdtest::platform_bin;
using swdtest::ScopedFormat;
using swdtest::str;
using Recipe = swdtest::PkgRecipe;
using CompatTest = swdtest::NodeTest;

class OldFormatTest : public CompatTest
{
  protected:
    OldFormatTest() : CompatTest(false) {}
};

} // namespace compattest
