// Codecs of the install-view exchange records.
#include "install_dx_wire.h"

#include "wirec_engine.hpp"

// Maps the install-view exchange structs to numbered wire fields, one descriptor per struct. Four
// records wrap a single scalar or string as field 1; the others build two trees, a list of files
// and a list of processes that each hold their DLLs. A repeated field names its array and its
// count member together, so code that fills a record must keep both in step.
WIREC_DESC_DECLARE(wirec_install_dx_bool)
WIREC_DESC_DECLARE(wirec_install_dx_uint32)
WIREC_DESC_DECLARE(wirec_install_dx_uint64)
WIREC_DESC_DECLARE(wirec_install_dx_string)
WIREC_DESC_DECLARE(wirec_install_dx_file)
WIREC_DESC_DECLARE(wirec_install_dx_file_list)
WIREC_DESC_DECLARE(wirec_install_dx_proc_dll)
WIREC_DESC_DECLARE(wirec_install_dx_proc)
WIREC_DESC_DECLARE(wirec_install_dx_proc_list)

WIREC_MESSAGE(wirec_install_dx_bool, WIREC_F_BOOL(1, value))
WIREC_MESSAGE(wirec_install_dx_uint32, WIREC_F_U32(1, value))
WIREC_MESSAGE(wirec_install_dx_uint64, WIREC_F_U64(1, value))
WIREC_MESSAGE(wirec_install_dx_string, WIREC_F_STRING(1, value))

WIREC_MESSAGE(wirec_install_dx_file, WIREC_F_STRING(1, real_path), WIREC_F_STRING(2, view_path),
              WIREC_F_U32(3, diff_tag))

WIREC_MESSAGE(wirec_install_dx_file_list, WIREC_F_MSGS(1, files, file_count))

WIREC_MESSAGE(wirec_install_dx_proc_dll, WIREC_F_STRING(1, dll_name), WIREC_F_U32(2, dll_tag))

WIREC_MESSAGE(wirec_install_dx_proc, WIREC_F_STRING(1, proc_name), WIREC_F_U32(2, proc_tag),
              WIREC_F_MSGS(3, dlls, dll_count), WIREC_F_BOOL(4, proc_flag))

WIREC_MESSAGE(wirec_install_dx_proc_list, WIREC_F_MSGS(1, procs, proc_count))
