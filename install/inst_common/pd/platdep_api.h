/* Export marker of libplatdep: the library is built with hidden visibility,
 * and only the names marked with PLATDEP_API leave it. */
#ifndef PLATDEP_API_H
#define PLATDEP_API_H

#define PLATDEP_API __attribute__((visibility("default")))

#endif
