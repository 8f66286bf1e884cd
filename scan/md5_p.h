#pragma once

// OpenSSL's MD5, fetched once for the process: every digest of the scan (files, and the
// members of archives) is made with it. Private to the scan library.
#include <openssl/types.h>

namespace FileDigest {

EVP_MD *md5Algorithm();

} // namespace FileDigest
