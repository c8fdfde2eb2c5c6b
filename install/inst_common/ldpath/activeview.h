/* libactiveview: the load path and install view library. Everything it
 * offers, for programs that use most of it. */
#ifndef ACTIVEVIEW_H
#define ACTIVEVIEW_H

#include "ldpath_activate.h"
#include "ldpath_fs.h"
#include "ldpath_pkg.h"
#include "ldpath_pkgnames.h"
#include "ldpath_rules.h"
#include "ldpath_setup.h"
#include "ldpath_str.h"
#include "ldpath_table.h"
#include "ldpath_view.h"
#include "pkg_fmt_info.h"

#endif
