/*
 * Supplies the Linux side of the keychain code: thread names set through pthreads, and the Secret
 * Service store used when no other is installed.
 */
#include "core/keychain.hpp"

#include <pthread.h>

#include <string>

#include "core/secret_service.hpp"

namespace corvane::core::keychain {

void set_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::shared_ptr<CredentialStore> make_platform_store() {
    return std::shared_ptr<CredentialStore>(corvane_secret_service_store());
}

}  // namespace corvane::core::keychain
