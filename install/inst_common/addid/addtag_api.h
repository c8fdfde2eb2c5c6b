/* Export marker of libaddtag: the library is built with hidden visibility,
 * and only the names marked with ADDTAG_API leave it. */
#ifndef ADDTAG_API_H
#define ADDTAG_API_H

#define ADDTAG_API __attribute__((visibility("default")))

#endif
