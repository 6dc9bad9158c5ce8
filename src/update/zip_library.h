/*
 * One list of libzip function names serves twice: expanded here it declares the slots of a table,
 * and expanded in zip_library.cpp it fills those same slots from the loaded library. Code that
 * works with archives takes the table from Zip() and calls libzip through it, while the types and
 * constants still come from zip.h.
 */
#pragma once
// `Zip()`: libzip's functions, loaded on the first archive a run opens rather than at
// program start. Raises ErrorKind::Program when libzip cannot be loaded.
#include "platform/loaded_library.h"

#include <zip.h>

namespace qx::update {

// A function has to be listed here before it can be called through the table; one new line gives
// it both its slot and its binding, so the two cannot drift apart. X is whatever macro the user
// passes in. Every line but the last needs its trailing backslash, or the list ends early.
#define QX_ZIP_FUNCTIONS(X)                                                                                            \
    X(zip_discard)                                                                                                     \
    X(zip_error_code_system)                                                                                           \
    X(zip_error_code_zip)                                                                                              \
    X(zip_error_fini)                                                                                                  \
    X(zip_error_init)                                                                                                  \
    X(zip_error_init_with_code)                                                                                        \
    X(zip_error_set)                                                                                                   \
    X(zip_error_strerror)                                                                                              \
    X(zip_error_system_type)                                                                                           \
    X(zip_fclose)                                                                                                      \
    X(zip_file_get_external_attributes)                                                                                \
    X(zip_file_strerror)                                                                                               \
    X(zip_fopen_index)                                                                                                 \
    X(zip_fread)                                                                                                       \
    X(zip_get_error)                                                                                                   \
    X(zip_get_name)                                                                                                    \
    X(zip_get_num_entries)                                                                                             \
    X(zip_open)                                                                                                        \
    X(zip_open_from_source)                                                                                            \
    X(zip_source_filep_create)                                                                                         \
    X(zip_source_free)                                                                                                 \
    X(zip_stat_index)                                                                                                  \
    X(zip_stat_init)                                                                                                   \
    X(zip_strerror)

// The slots follow from the list, so none is added by hand.
struct ZipLibrary {
    QX_ZIP_FUNCTIONS(QX_FUNCTION_SLOT)
};

// The result refers to a static inside the function, so callers may keep the reference while the
// program runs and must not free it. Concurrent first calls are fine: C++ lets one thread
// initialise the static while the others wait.
const ZipLibrary& Zip();

} // namespace qx::update
