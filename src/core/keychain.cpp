/*
 * Reads and writes credentials in one process-wide store, under names that depend on the calling
 * thread's scope. Each access first turns its key into a stored name, which fails before the store
 * is touched if a client's entry is wanted and no scope is set. Long values are built on the
 * single-entry calls: the first entry carries the part count, and reading, replacing and deleting
 * all start from it. The scope is thread-local and needs no lock, while the pointer to the store
 * is shared and guarded by a mutex.
 */
#include "core/keychain.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/branding.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"

namespace corvane::core::keychain {

namespace {

const logging::Logger& log() {
    static const logging::Logger instance = logging::logger("core.keychain");
    return instance;
}

// None means no scope was chosen, and client entries are refused. A Scope without a client id is a
// different state: it is allowed and adds no prefix.
thread_local std::optional<Scope> t_scope;

struct StoreSlot {
    core::Mutex mutex;
    std::shared_ptr<CredentialStore> store GUARDED_BY(mutex);
};

// Allocated once and never deleted, so the slot stays usable for threads and static destructors
// that run late in the process's exit.
StoreSlot& store_slot() {
    static auto* slot = new StoreSlot;
    return *slot;
}

// An empty string passes, so the caller must check the length itself.
bool is_lower_hex(std::string_view s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Empty text is refused, so a first entry that starts with ":" has no readable count.
bool all_ascii_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The count of ASCII digits `s`, or none when it is over MAX_PARTS.
std::optional<std::size_t> capped_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // Tested after each digit, so `n` stays small and cannot overflow however long the text
        // is: "1000" is accepted, "1001" is not.
        if (n > MAX_PARTS)
            return std::nullopt;
    }
    return n;
}

// The text before the first ":" of a first entry (all of it without one).
std::string_view count_text(std::string_view first) {
    // Only the first colon separates, so a value with colons of its own survives: "2:ab:cd" has
    // the count "2".
    const auto colon = first.find(':');
    return colon == std::string_view::npos ? first : first.substr(0, colon);
}

// The parts a long value had before: 0 when there is no first entry, its
// count when that is readable, else 1 (only the first entry is known).
std::size_t earlier_count(std::string_view key) {
    const auto first = get(key);
    if (!first)
        return 0;
    const auto text = count_text(*first);
    if (!all_ascii_digits(text))
        return 1;
    return capped_count(text).value_or(1);
}

std::string part_key(std::string_view key, std::size_t n) {
    return fmt::format("{}#{}", key, n);
}

// Cuts UTF-8 text into runs of `length` code points without splitting a
// sequence.
std::vector<std::string_view> cut_parts(std::string_view value, std::size_t length) {
    // The parts are views into `value`, which must outlive them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool lead = (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
        if (!lead)
            continue;
        // The cut falls on the lead byte that would be one too many, so continuation bytes stay
        // with their character. 2500 characters at length 1000 give parts of 1000, 1000 and 500;
        // exactly 1000 give one.
        if (count == length) {
            parts.push_back(value.substr(start, i - start));
            start = i;
            count = 0;
        }
        ++count;
    }
    if (start < value.size())
        parts.push_back(value.substr(start));
    return parts;
}

void refuse_empty(std::string_view value) {
    if (value.empty())
        throw std::invalid_argument("an empty credential cannot be stored");
}

}  // namespace

// ---- scope ----

bool is_office_name(std::string_view key) {
    return std::find(OFFICE_NAMES.begin(), OFFICE_NAMES.end(), key) != OFFICE_NAMES.end();
}

Scope::Scope(std::optional<std::string> client_id) : m_client_id(std::move(client_id)) {
    if (m_client_id && (m_client_id->size() != 8 || !is_lower_hex(*m_client_id))) {
        throw std::invalid_argument("a client id is 8 lowercase hexadecimal digits");
    }
}

std::string Scope::prefix() const {
    return m_client_id ? fmt::format("client/{}/", *m_client_id) : std::string();
}

KeychainError::KeychainError(const std::string& reason)
    : UserError(fmt::format(
          "The system keychain is not available, so credentials cannot be stored safely ({}). On "
          "Linux this usually means no Secret Service, such as GNOME Keyring, is running.",
          reason)),
      m_reason(reason) {}

ClientNotChosen::ClientNotChosen()
    : std::runtime_error(
          "No client is chosen, so no client's credentials can be read. This is a fault in the "
          "program: the log has the details.") {}

std::optional<Scope> current_scope() {
    return t_scope;
}

// Moving out of an optional leaves it engaged with a moved-from scope, so the assignment in the
// body must follow at once.
ScopeGuard::ScopeGuard(std::optional<Scope> scope) : m_previous(std::move(t_scope)) {
    t_scope = std::move(scope);
}

ScopeGuard::~ScopeGuard() {
    t_scope = std::move(m_previous);
}

// ---- entries ----

std::string entry_name(std::string_view key) {
    if (is_office_name(key))
        return std::string(key);
    if (!t_scope) {
        log().error("the credential \"{}\" was asked for on a thread with no client chosen", key);
        throw ClientNotChosen();
    }
    // With client id 0a1b2c3d, "database" is stored as "client/0a1b2c3d/database".
    return t_scope->prefix() + std::string(key);
}

std::string imap_password_key(std::string_view inbox_name) {
    return fmt::format("imap:{}", inbox_name);
}

std::string microsoft_token_key(std::string_view inbox_name) {
    return fmt::format("microsoft:{}", inbox_name);
}

std::string database_password_key() {
    return "database";
}

std::optional<std::string> get(std::string_view key) {
    const std::string name = entry_name(key);
    auto value = credential_store()->get(KEYCHAIN_SERVICE, name);
    // Registered before the caller sees the value, so no log line of the caller's can come first.
    if (value)
        logging::register_secret(*value);
    return value;
}

void put(std::string_view key, std::string_view value) {
    refuse_empty(value);
    const std::string name = entry_name(key);
    logging::register_secret(value);
    credential_store()->put(KEYCHAIN_SERVICE, name, value);
}

bool delete_entry(std::string_view key) {
    const std::string name = entry_name(key);
    return credential_store()->remove(KEYCHAIN_SERVICE, name);
}

void put_long(std::string_view key, std::string_view value) {
    refuse_empty(value);
    const auto parts = cut_parts(value, PART_LENGTH);
    if (parts.size() > MAX_PARTS) {
        throw std::invalid_argument("a credential this long cannot be stored");
    }
    // put() registers only the pieces it stores, so the whole value is registered here, ahead of
    // any store call that may fail.
    logging::register_secret(value);
    // Must be read before the next line overwrites the old count, or surplus parts could not be
    // found.
    const std::size_t before = earlier_count(key);
    put(key, fmt::format("{}:{}", parts.size(), parts[0]));
    for (std::size_t n = 2; n <= parts.size(); ++n)
        put(part_key(key, n), parts[n - 1]);
    // Going from 3 parts to 1 deletes parts 2 and 3; when the value grows or keeps its size, the
    // loop does not run.
    for (std::size_t n = parts.size() + 1; n <= before; ++n)
        delete_entry(part_key(key, n));
}

std::optional<std::string> get_long(std::string_view key) {
    const auto first = get(key);
    if (!first)
        return std::nullopt;
    const auto text = count_text(*first);
    if (!all_ascii_digits(text))
        return std::nullopt;
    const auto count = capped_count(text);
    if (!count)
        return std::nullopt;
    // Skips the count and its colon; an entry of digits alone contributes no text.
    std::string joined =
        text.size() < first->size() ? first->substr(text.size() + 1) : std::string();
    for (std::size_t n = 2; n <= *count; ++n) {
        const auto part = get(part_key(key, n));
        if (!part)
            return std::nullopt;
        joined += *part;
    }
    logging::register_secret(joined);
    return joined;
}

bool delete_long(std::string_view key) {
    // The first entry goes last because it holds the count: a deletion that fails midway can be
    // repeated and still finds the remaining parts.
    const std::size_t before = earlier_count(key);
    for (std::size_t n = 2; n <= before; ++n)
        delete_entry(part_key(key, n));
    return delete_entry(key);
}

// ---- the store ----

std::shared_ptr<CredentialStore> credential_store() {
    auto& slot = store_slot();
    // Held while the store is made, so two threads cannot make one each. If making it throws, the
    // slot stays empty and the next call tries again. Callers get their own shared_ptr, which
    // keeps the store alive if another is installed meanwhile.
    core::MutexLock lock(slot.mutex);
    if (!slot.store)
        slot.store = make_platform_store();
    return slot.store;
}

std::shared_ptr<CredentialStore> set_credential_store(std::shared_ptr<CredentialStore> store) {
    auto& slot = store_slot();
    core::MutexLock lock(slot.mutex);
    std::swap(slot.store, store);
    return store;
}

}  // namespace corvane::core::keychain
