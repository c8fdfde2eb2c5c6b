/* Export marker of libpeersync: the library is built with hidden visibility,
 * and only the names marked with PEERSYNC_API leave it. */
#ifndef PEERSYNC_API_H
#define PEERSYNC_API_H

#define PEERSYNC_API __attribute__((visibility("default")))

#endif
