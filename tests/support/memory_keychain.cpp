#include "support/memory_keychain.hpp"

#include "core/branding.hpp"

namespace corvane::test {

using core::keychain::KeychainError;

void MemoryKeychain::check(Op op) {
    if (m_unreachable)
        throw KeychainError(*m_unreachable);
    if (m_failure && (!m_failure->op || *m_failure->op == op)) {
        if (m_failure->after == 0) {
            const std::string reason = m_failure->reason;
            m_failure.reset();
            throw KeychainError(reason);
        }
        --m_failure->after;
    }
}

std::optional<std::string> MemoryKeychain::get(std::string_view service, std::string_view name) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({Op::get, std::string(service), std::string(name), std::nullopt});
    check(Op::get);
    auto it = m_entries.find({std::string(service), std::string(name)});
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

void MemoryKeychain::put(std::string_view service, std::string_view name, std::string_view value) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({Op::put, std::string(service), std::string(name), std::string(value)});
    check(Op::put);
    m_entries[{std::string(service), std::string(name)}] = std::string(value);
}

bool MemoryKeychain::remove(std::string_view service, std::string_view name) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({Op::remove, std::string(service), std::string(name), std::nullopt});
    check(Op::remove);
    return m_entries.erase({std::string(service), std::string(name)}) > 0;
}

void MemoryKeychain::set_unreachable(std::optional<std::string> reason) {
    std::lock_guard lock(m_mutex);
    m_unreachable = std::move(reason);
}

void MemoryKeychain::fail_once(std::optional<Op> op, std::size_t after, std::string reason) {
    std::lock_guard lock(m_mutex);
    m_failure = Failure{op, after, std::move(reason)};
}

std::vector<MemoryKeychain::Call> MemoryKeychain::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void MemoryKeychain::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

std::map<std::string, std::string> MemoryKeychain::entries() const {
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : m_entries) {
        if (key.first == core::KEYCHAIN_SERVICE)
            out.emplace(key.second, value);
    }
    return out;
}

std::optional<std::string> MemoryKeychain::entry(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find({core::KEYCHAIN_SERVICE, name});
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

void MemoryKeychain::set_entry(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_entries[{core::KEYCHAIN_SERVICE, name}] = value;
}

void MemoryKeychain::remove_entry(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_entries.erase({core::KEYCHAIN_SERVICE, name});
}

MemoryKeychainInstalled::MemoryKeychainInstalled()
    : m_store(std::make_shared<MemoryKeychain>()),
      m_previous(core::keychain::set_credential_store(m_store)) {}

MemoryKeychainInstalled::~MemoryKeychainInstalled() {
    core::keychain::set_credential_store(std::move(m_previous));
}

}  // namespace corvane::test
