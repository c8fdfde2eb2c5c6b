/* Export marker of libactiveview: the library is built with hidden
 * visibility, and only the names marked with LDPATH_API leave it. */
#ifndef LDPATH_API_H
#define LDPATH_API_H

#define LDPATH_API __attribute__((visibility("default")))

#endif
