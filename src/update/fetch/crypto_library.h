/*
 * Declares a table of function pointers into libcrypto and the one accessor that fills it. A
 * single macro list drives both halves: it is expanded here to declare the members and again
 * inside Crypto() to bind them, so the two cannot drift apart. Callers write Crypto().EVP_sha256()
 * where they would otherwise write EVP_sha256(); calling the OpenSSL function directly would make
 * the program need the library at link time.
 */
#pragma once
// `Crypto()`: the OpenSSL functions of hashes and release signatures, loaded on the first
// download or signature a run checks rather than at program start. Raises
// ErrorKind::Program when libcrypto cannot be loaded.
#include "platform/loaded_library.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qx::update {

// To use another OpenSSL function, add its name here, and both expansions pick it up. The name
// must be a real exported function: many OpenSSL calls are macros, and those have no symbol to
// load. That is why BIO_ctrl is listed, which the signing code calls with BIO_CTRL_INFO in place
// of the BIO_get_mem_data macro.
#define QX_CRYPTO_FUNCTIONS(X)                                                                                         \
    X(BIO_ctrl)                                                                                                        \
    X(BIO_free)                                                                                                        \
    X(BIO_new)                                                                                                         \
    X(BIO_new_mem_buf)                                                                                                 \
    X(BIO_s_mem)                                                                                                       \
    X(EVP_DecodeBlock)                                                                                                 \
    X(EVP_DigestFinal_ex)                                                                                              \
    X(EVP_DigestInit_ex)                                                                                               \
    X(EVP_DigestSign)                                                                                                  \
    X(EVP_DigestSignInit)                                                                                              \
    X(EVP_DigestUpdate)                                                                                                \
    X(EVP_DigestVerify)                                                                                                \
    X(EVP_DigestVerifyInit)                                                                                            \
    X(EVP_EncodeBlock)                                                                                                 \
    X(EVP_MD_CTX_free)                                                                                                 \
    X(EVP_MD_CTX_new)                                                                                                  \
    X(EVP_PKEY_CTX_free)                                                                                               \
    X(EVP_PKEY_CTX_new_id)                                                                                             \
    X(EVP_PKEY_free)                                                                                                   \
    X(EVP_PKEY_get_id)                                                                                                 \
    X(EVP_PKEY_get_raw_public_key)                                                                                     \
    X(EVP_PKEY_keygen)                                                                                                 \
    X(EVP_PKEY_keygen_init)                                                                                            \
    X(EVP_PKEY_new_raw_public_key)                                                                                     \
    X(EVP_sha256)                                                                                                      \
    X(PEM_read_bio_PrivateKey)                                                                                         \
    X(PEM_write_bio_PrivateKey)

// One member for each name in the list, called with the same arguments as the OpenSSL function.
// The members also serve as unique_ptr deleters, so an object is freed by the library that made
// it.
struct CryptoLibrary {
    QX_CRYPTO_FUNCTIONS(QX_FUNCTION_SLOT)
};

// The reference stays valid until the program's static objects are destroyed. Call this at each
// use; after the first call it costs little more than a check.
const CryptoLibrary& Crypto();

} // namespace qx::update
