#include "core/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace corvane::core {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_name_char(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-';
}

// U+0000 to U+001F and U+007F. Bytes of multi-byte UTF-8 sequences are all
// 0x80 or above, so a byte test is exact.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool has_space(std::string_view s) {
    for (char32_t c : text::to_u32(s)) {
        if (text::is_space(c))
            return true;
    }
    return false;
}

bool is_blank(std::string_view s) {
    return text::trim(s).empty();
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

int64_t bytes_of(double mb) {
    if (!(mb > 0))
        return 0;
    double bytes = std::floor(mb * 1024.0 * 1024.0);
    // 2^63 is exact as a double; anything at or above it does not fit.
    if (bytes >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

}  // namespace

bool matches_inbox_name(std::string_view s) {
    if (s.empty() || s.size() > 40 || !is_ascii_alnum(s[0]))
        return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

bool matches_keyword(std::string_view s) {
    if (!s.empty() && s[0] == '$')
        s.remove_prefix(1);
    if (s.empty() || s.size() > 60)
        return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

bool matches_ocr_language(std::string_view s) {
    for (const std::string& code : text::split(s, '+')) {
        if (code.size() < 2 || code.size() > 20)
            return false;
        bool ok = std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        });
        if (!ok)
            return false;
    }
    return true;
}

bool matches_ai_model(std::string_view s) {
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (s.size() < 2 || s.size() > 100 || !lower_alnum(s[0]))
        return false;
    return std::all_of(s.begin() + 1, s.end(),
                       [&](char c) { return lower_alnum(c) || c == '.' || c == '-'; });
}

int64_t Limits::max_attachment_bytes() const {
    return bytes_of(max_attachment_mb);
}
int64_t Limits::max_message_bytes() const {
    return bytes_of(max_message_mb);
}

// ---- Operations on the two lists ---------------------------------------------

const InboxConfig& AppConfig::get_inbox(std::string_view name) const {
    for (const InboxConfig& inbox : inboxes) {
        if (inbox.name == name)
            return inbox;
    }
    throw ConfigError("There is no inbox called " + in_quotes(name) + ".");
}

InboxConfig& AppConfig::get_inbox(std::string_view name) {
    return const_cast<InboxConfig&>(std::as_const(*this).get_inbox(name));
}

void AppConfig::upsert_inbox(const InboxConfig& inbox) {
    validate_inbox(inbox);
    for (InboxConfig& existing : inboxes) {
        if (existing.name == inbox.name) {
            existing = inbox;
            return;
        }
    }
    inboxes.push_back(inbox);
}

InboxConfig AppConfig::remove_inbox(std::string_view name) {
    const InboxConfig& found = get_inbox(name);
    auto it = inboxes.begin() + (&found - inboxes.data());
    InboxConfig removed = std::move(*it);
    inboxes.erase(it);
    return removed;
}

const WatchFolder& AppConfig::get_watch_folder(std::string_view name) const {
    for (const WatchFolder& folder : watch_folders) {
        if (folder.name == name)
            return folder;
    }
    throw ConfigError("There is no watched folder called " + in_quotes(name) + ".");
}

WatchFolder& AppConfig::get_watch_folder(std::string_view name) {
    return const_cast<WatchFolder&>(std::as_const(*this).get_watch_folder(name));
}

void AppConfig::upsert_watch_folder(const WatchFolder& folder) {
    validate_watch_folder(folder);
    for (WatchFolder& existing : watch_folders) {
        if (existing.name == folder.name) {
            existing = folder;
            return;
        }
    }
    watch_folders.push_back(folder);
}

WatchFolder AppConfig::remove_watch_folder(std::string_view name) {
    const WatchFolder& found = get_watch_folder(name);
    auto it = watch_folders.begin() + (&found - watch_folders.data());
    WatchFolder removed = std::move(*it);
    watch_folders.erase(it);
    return removed;
}

// ---- Checks ---------------------------------------------------------------------

void validate_inbox(const InboxConfig& inbox) {
    if (!matches_inbox_name(inbox.name)) {
        throw ConfigError(in_quotes(inbox.name) +
                          " is not a usable inbox name. Use up to 40 letters, digits, dots, "
                          "dashes or underscores, starting with a letter or digit.");
    }
    const std::string where = "inbox " + in_quotes(inbox.name);
    auto refuse = [&](const std::string& what) { throw ConfigError(where + ": " + what); };

    if (inbox.host.empty() || has_space(inbox.host) ||
        inbox.host.find_first_of("/:") != std::string::npos) {
        refuse("the IMAP server should be a host name such as imap.example.com.");
    }
    if (inbox.port < 1 || inbox.port > 65535)
        refuse("the port must be between 1 and 65535.");
    if (!one_of(SECURITY_MODES, inbox.security)) {
        refuse("security must be 'tls' or 'starttls'. Unencrypted IMAP is not supported.");
    }
    if (inbox.username.empty() || has_control(inbox.username))
        refuse("a username is needed.");
    if (!one_of(AUTH_MODES, inbox.auth))
        refuse("auth must be 'password' or 'microsoft'.");
    if (inbox.folder.empty() || has_control(inbox.folder))
        refuse("a folder name is needed.");
    if (!one_of(MARK_MODES, inbox.mark_as)) {
        refuse("mark_as must be one of none, flagged, seen, keyword, label.");
    }
    if (inbox.mark_as == "keyword" && !matches_keyword(inbox.mark_name)) {
        refuse("an IMAP keyword can only use letters, digits, dots, dashes and underscores.");
    }
    if (inbox.mark_as == "label" && (inbox.mark_name.empty() || has_control(inbox.mark_name))) {
        refuse("a label name is needed.");
    }
    for (const std::string& sender : inbox.filters.senders)
        check_sender(sender, where);
    for (const std::string& subject : inbox.filters.subject_contains) {
        if (is_blank(subject))
            refuse("subject filters cannot be blank.");
    }
    const Filters& f = inbox.filters;
    if (f.since && f.before && !(*f.since < *f.before)) {
        refuse("'since' must be earlier than 'before'.");
    }
}

void validate_watch_folder(const WatchFolder& folder) {
    if (!matches_inbox_name(folder.name) || folder.name == HAND_IMPORT) {
        throw ConfigError(in_quotes(folder.name) +
                          " is not a usable folder name. Use up to 40 letters, digits, dots, "
                          "dashes or underscores, and not 'import', which is kept for files "
                          "imported by hand.");
    }
    if (is_blank(folder.path) || has_control(folder.path)) {
        throw ConfigError("watched folder " + in_quotes(folder.name) + ": a path is needed.");
    }
}

void check_sender(std::string_view sender, std::string_view where) {
    const std::string value = text::trim(sender);
    const auto at = value.rfind('@');
    std::string_view domain = value;
    if (at != std::string::npos)
        domain.remove_prefix(at + 1);
    while (!domain.empty() && domain.front() == '.')
        domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);

    const bool refused = value.empty() || has_space(value) ||
                         std::count(value.begin(), value.end(), '@') > 1 ||
                         domain.find('.') == std::string_view::npos;
    if (refused) {
        throw ConfigError(std::string(where) + ": " + in_quotes(sender) +
                          " is not a sender filter. Use an address such as "
                          "accounts@example.com or a domain such as example.com.");
    }
}

std::string suggest_inbox_name(const AppConfig& config, std::string_view address) {
    auto taken = [&](const std::string& name) {
        return std::any_of(config.inboxes.begin(), config.inboxes.end(),
                           [&](const InboxConfig& inbox) { return inbox.name == name; });
    };
    std::string base = "main";
    if (!config.inboxes.empty()) {
        std::string_view local = address.substr(0, address.find('@'));
        // Each code point that is not one of the allowed ASCII characters
        // becomes one "-", so "renée" gives "ren-e".
        std::string cleaned;
        for (char32_t c : text::to_u32(local)) {
            bool keep = c < 0x80 && is_name_char(static_cast<char>(c));
            cleaned += keep ? static_cast<char>(c) : '-';
        }
        if (cleaned.size() > 30)
            cleaned.resize(30);
        auto first = cleaned.find_first_not_of("._-");
        auto last = cleaned.find_last_not_of("._-");
        base = first == std::string::npos ? "" : cleaned.substr(first, last - first + 1);
        if (base.empty())
            base = "inbox";
    }
    if (!taken(base))
        return base;
    for (int n = 2;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!taken(candidate))
            return candidate;
    }
}

}  // namespace corvane::core
