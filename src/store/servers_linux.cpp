#include "store/servers.hpp"

#include <cstdlib>

#include <openssl/x509.h>

namespace corvane::store {

std::filesystem::path system_roots_file(const core::Home&) {
    // The bundle OpenSSL itself trusts by default, which Debian keeps in
    // step with the system's store.
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file)
        return file;
    return X509_get_default_cert_file();
}

}  // namespace corvane::store
