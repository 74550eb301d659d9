#include "core/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/branding.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/tomlread.hpp"
#include "core/tomlwrite.hpp"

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

int64_t bytes_of(double mb) {
    if (!(mb > 0))
        return 0;
    double bytes = std::floor(mb * 1024.0 * 1024.0);
    // 2^63 is exact as a double; anything at or above it does not fit.
    if (bytes >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

// "{what} must be between {least} and {most}."
std::string must_be_between(std::string_view what, const Range& range) {
    return std::string(what) + " must be between " + std::to_string(range.least) + " and " +
           std::to_string(range.most) + ".";
}

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

}  // namespace

bool matches_inbox_name(std::string_view s) {
    if (s.empty() || s.size() > INBOX_NAME_LIMIT || !is_ascii_alnum(s[0]))
        return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

bool matches_keyword(std::string_view s) {
    if (!s.empty() && s[0] == '$')
        s.remove_prefix(1);
    if (s.empty() || s.size() > KEYWORD_LIMIT)
        return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

bool matches_ocr_language(std::string_view s) {
    for (const std::string& code : text::split(s, '+')) {
        if (!OCR_CODE_LENGTH.holds(static_cast<int64_t>(code.size())))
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
    if (!AI_MODEL_LENGTH.holds(static_cast<int64_t>(s.size())) || !lower_alnum(s[0]))
        return false;
    return std::all_of(s.begin() + 1, s.end(),
                       [&](char c) { return lower_alnum(c) || c == '.' || c == '-'; });
}

bool is_sheet_id(std::string_view s) {
    return SHEET_ID_LENGTH.holds(static_cast<int64_t>(s.size())) &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

int64_t Limits::max_attachment_bytes() const {
    return bytes_of(max_attachment_mb);
}
int64_t Limits::max_message_bytes() const {
    return bytes_of(max_message_mb);
}

// ---- Operations on the two lists ---------------------------------------------

namespace {

// Inboxes and watched folders are lists of items named exactly; `missing`
// is the refusal when none has the name.
template <typename Item>
const Item& find_named(const std::vector<Item>& items, std::string_view name,
                       std::string_view missing) {
    for (const Item& item : items) {
        if (item.name == name)
            return item;
    }
    throw ConfigError(fmt::format(fmt::runtime(missing), name));
}

template <typename Item>
void upsert_named(std::vector<Item>& items, const Item& item) {
    for (Item& existing : items) {
        if (existing.name == item.name) {
            existing = item;
            return;
        }
    }
    items.push_back(item);
}

template <typename Item>
Item remove_named(std::vector<Item>& items, std::string_view name, std::string_view missing) {
    const Item& found = find_named(items, name, missing);
    auto it = items.begin() + (&found - items.data());
    Item removed = std::move(*it);
    items.erase(it);
    return removed;
}

}  // namespace

const InboxConfig& AppConfig::get_inbox(std::string_view name) const {
    return find_named(inboxes, name, NO_SUCH_INBOX);
}

InboxConfig& AppConfig::get_inbox(std::string_view name) {
    return const_cast<InboxConfig&>(std::as_const(*this).get_inbox(name));
}

void AppConfig::upsert_inbox(const InboxConfig& inbox) {
    validate_inbox(inbox);
    upsert_named(inboxes, inbox);
}

InboxConfig AppConfig::remove_inbox(std::string_view name) {
    return remove_named(inboxes, name, NO_SUCH_INBOX);
}

const WatchFolder& AppConfig::get_watch_folder(std::string_view name) const {
    return find_named(watch_folders, name, NO_SUCH_WATCH_FOLDER);
}

WatchFolder& AppConfig::get_watch_folder(std::string_view name) {
    return const_cast<WatchFolder&>(std::as_const(*this).get_watch_folder(name));
}

void AppConfig::upsert_watch_folder(const WatchFolder& folder) {
    validate_watch_folder(folder);
    upsert_named(watch_folders, folder);
}

WatchFolder AppConfig::remove_watch_folder(std::string_view name) {
    return remove_named(watch_folders, name, NO_SUCH_WATCH_FOLDER);
}

// ---- Checks ---------------------------------------------------------------------

namespace {

// The words of an inbox's closed sets as a settings file gave them, before
// they are known to be words of the sets.
struct InboxWords {
    std::string security;
    std::string auth;
    std::string mark_as;
};

// The rules of an inbox in order, the first broken one reported. With
// `words`, those are checked where their rules stand (the inbox's own
// values of those sets are then not yet set).
void check_inbox(const InboxConfig& inbox, const InboxWords* words) {
    if (!matches_inbox_name(inbox.name)) {
        throw ConfigError(
            in_quotes(inbox.name) + " is not a usable inbox name. Use up to " +
            std::to_string(INBOX_NAME_LIMIT) +
            " letters, digits, dots, dashes or underscores, starting with a letter or digit.");
    }
    const std::string where = "inbox " + in_quotes(inbox.name);
    auto refuse = [&](const std::string& what) { throw ConfigError(where + ": " + what); };

    if (inbox.host.empty() || has_space(inbox.host) ||
        inbox.host.find_first_of("/:") != std::string::npos) {
        refuse("the IMAP server should be a host name such as imap.example.com.");
    }
    if (!PORT_RANGE.holds(inbox.port))
        refuse(must_be_between("the port", PORT_RANGE));
    if (words && !from_word<Security>(words->security)) {
        refuse("security must be " + listed_words<Security>("'", " or ") +
               ". Unencrypted IMAP is not supported.");
    }
    if (inbox.username.empty() || has_control(inbox.username))
        refuse("a username is needed.");
    if (words && !from_word<Auth>(words->auth))
        refuse("auth must be " + listed_words<Auth>("'", " or ") + ".");
    if (inbox.folder.empty() || has_control(inbox.folder))
        refuse("a folder name is needed.");
    std::optional<MarkAs> mark_as = inbox.mark_as;
    if (words)
        mark_as = from_word<MarkAs>(words->mark_as);
    if (!mark_as) {
        refuse("mark_as must be one of " + listed_words<MarkAs>("", ", ") + ".");
    }
    if (*mark_as == MarkAs::keyword && !matches_keyword(inbox.mark_name)) {
        refuse("an IMAP keyword can only use letters, digits, dots, dashes and underscores.");
    }
    if (*mark_as == MarkAs::label && (inbox.mark_name.empty() || has_control(inbox.mark_name))) {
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

}  // namespace

void validate_inbox(const InboxConfig& inbox) {
    check_inbox(inbox, nullptr);
}

void validate_watch_folder(const WatchFolder& folder) {
    if (!matches_inbox_name(folder.name) || folder.name == HAND_IMPORT) {
        throw ConfigError(in_quotes(folder.name) + " is not a usable folder name. Use up to " +
                          std::to_string(INBOX_NAME_LIMIT) +
                          " letters, digits, dots, dashes or underscores, and not 'import', which "
                          "is kept for files imported by hand.");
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

// ---- Database URLs ---------------------------------------------------------------

namespace {

bool is_word_char(char c) {
    return is_ascii_alnum(c) || c == '_';
}

// Where the part after "://" splits into user, password and the rest. The
// user name runs to the first ":" or "/"; a ":" there starts a password
// that runs to the next "@". Without one, the user name ends at the last
// "@" before that point.
struct UserInfo {
    std::optional<std::string_view> username;
    std::optional<std::string_view> password;
    std::size_t rest = 0;  // where the host starts
};

// Why parse_database_url refused a URL: the part without the form.
Error not_a_database_url(std::string_view part) {
    return Error{std::make_error_code(std::errc::invalid_argument),
                 "parse_database_url: " + std::string(part)};
}

UserInfo split_user_info(std::string_view s) {
    UserInfo info;
    const std::size_t stop = s.find_first_of(":/");
    if (stop != std::string_view::npos && s[stop] == ':') {
        const std::size_t at = s.find('@', stop + 1);
        if (at != std::string_view::npos) {
            info.username = s.substr(0, stop);
            info.password = s.substr(stop + 1, at - stop - 1);
            info.rest = at + 1;
            return info;
        }
    }
    const std::size_t at = s.substr(0, stop).rfind('@');
    if (at != std::string_view::npos) {
        info.username = s.substr(0, at);
        info.rest = at + 1;
    }
    return info;
}

}  // namespace

Result<DatabaseUrl> parse_database_url(std::string_view url) {
    DatabaseUrl out;
    std::size_t i = 0;
    while (i < url.size() && is_word_char(url[i]))
        ++i;
    if (i == 0)
        return not_a_database_url("no backend name");
    out.backend = std::string(url.substr(0, i));
    if (i < url.size() && url[i] == '+') {
        const std::size_t start = ++i;
        while (i < url.size() && is_word_char(url[i]))
            ++i;
        if (i == start)
            return not_a_database_url("no driver name after '+'");
        out.driver = std::string(url.substr(start, i - start));
    }
    if (url.substr(i, 3) != "://")
        return not_a_database_url("no '://' after the backend");
    std::string_view rest = url.substr(i + 3);

    const UserInfo info = split_user_info(rest);
    if (info.username) {
        std::optional<std::string> username = text::percent_decode(*info.username);
        if (!username)
            return not_a_database_url("a '%' in the user name without two hex digits");
        out.username = std::move(*username);
    }
    if (info.password) {
        std::optional<std::string> password = text::percent_decode(*info.password);
        if (!password)
            return not_a_database_url("a '%' in the password without two hex digits");
        out.password = std::move(*password);
    }
    rest.remove_prefix(info.rest);

    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.options = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    std::size_t pos = 0;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1)
            return not_a_database_url("an unclosed or empty '[' host");
        out.host = std::string(rest.substr(1, close - 1));
        pos = close + 1;
    } else {
        pos = std::min(rest.find_first_of(":/"), rest.size());
        out.host = std::string(rest.substr(0, pos));
    }
    if (pos < rest.size() && rest[pos] == ':') {
        const std::size_t start = ++pos;
        while (pos < rest.size() && rest[pos] != '/')
            ++pos;
        std::string_view digits = rest.substr(start, pos - start);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return not_a_database_url("a port that is not a number");
        const int port = std::stoi(std::string(digits));
        if (!PORT_RANGE.holds(port))
            return not_a_database_url("a port outside " + std::to_string(PORT_RANGE.least) +
                                      " to " + std::to_string(PORT_RANGE.most));
        out.port = port;
    }
    if (pos < rest.size()) {
        if (rest[pos] != '/')
            return not_a_database_url("text after the host that is not a '/' path");
        out.database = std::string(rest.substr(pos + 1));
    }
    return out;
}

std::string hide_url_secrets(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::string out(url.substr(0, start));
    std::string_view rest = url.substr(start);
    UserInfo info = split_user_info(rest);
    if (info.password) {
        // A password holding a raw "@" is hidden up to the last one.
        info.rest = rest.rfind('@') + 1;
        out += std::string(*info.username) + ":***@";
    } else {
        out += std::string(rest.substr(0, info.rest));
    }
    rest.remove_prefix(info.rest);
    if (auto q = rest.find('?'); q != std::string_view::npos && q + 1 < rest.size()) {
        out += std::string(rest.substr(0, q)) + "?***";
    } else {
        out += std::string(rest);
    }
    return out;
}

// ---- Reading the settings file -------------------------------------------------------

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREDENTIAL_WORDS[] = {"pass",       "password",   "passwd",  "secret",
                                                 "token",      "apikey",     "api_key", "api-key",
                                                 "credential", "credentials"};

bool credential_like(std::string_view key) {
    const std::string folded = text::case_fold(key);
    auto edge = [](char c) { return c == '_' || c == '-'; };
    for (std::string_view word : CREDENTIAL_WORDS) {
        for (std::size_t at = folded.find(word); at != std::string::npos;
             at = folded.find(word, at + 1)) {
            const std::size_t end = at + word.size();
            if ((at == 0 || edge(folded[at - 1])) && (end == folded.size() || edge(folded[end])))
                return true;
        }
    }
    return false;
}

void refuse_credentials(const toml::array& array);

// Depth first, each table's keys in the order they stand in the file.
void refuse_credentials(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [k, v] : table)
        entries.emplace_back(&k, &v);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    for (const auto& [k, v] : entries) {
        if (credential_like(k->str())) {
            throw ConfigError("'" + std::string(k->str()) +
                              "' looks like a credential. Credentials are kept in the system "
                              "keychain, not the settings file. Remove it and run 'corvane "
                              "setup' to store it safely.");
        }
        if (const toml::table* t = v->as_table())
            refuse_credentials(*t);
        if (const toml::array* a = v->as_array())
            refuse_credentials(*a);
    }
}

void refuse_credentials(const toml::array& array) {
    for (const toml::node& item : array) {
        if (const toml::table* t = item.as_table())
            refuse_credentials(*t);
        if (const toml::array* a = item.as_array())
            refuse_credentials(*a);
    }
}

// `known` is sorted by code point.
void refuse_unknown(const toml::table& table, std::initializer_list<std::string_view> known,
                    std::string_view where) {
    std::vector<std::string> unknown;
    for (auto&& [k, v] : table) {
        if (std::find(known.begin(), known.end(), k.str()) == known.end())
            unknown.emplace_back(k.str());
    }
    if (unknown.empty())
        return;
    std::sort(unknown.begin(), unknown.end());
    std::string sentence = std::string(where) + ": unknown setting ";
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        if (i)
            sentence += ", ";
        sentence += in_quotes(unknown[i]);
    }
    sentence += ". Known settings: ";
    bool first = true;
    for (std::string_view k : known) {
        if (!first)
            sentence += ", ";
        first = false;
        sentence += k;
    }
    throw ConfigError(sentence + ".");
}

int saturate_int(int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number_of(std::string_view digits) {
    int n = 0;
    for (char c : digits)
        n = n * 10 + (c - '0');
    return n;
}

// An ISO 8601 calendar day in the forms YYYY-MM-DD, YYYYMMDD, YYYY-Www,
// YYYYWww, YYYY-Www-D and YYYYWwwD, years 1 to 9999.
std::optional<Date> parse_iso_date(std::string_view s) {
    using namespace std::chrono;
    if (s.size() < 7 || !all_digits(s.substr(0, 4)))
        return std::nullopt;
    const int y = number_of(s.substr(0, 4));
    if (y < 1)
        return std::nullopt;
    std::string_view rest = s.substr(4);
    const bool dashed = rest[0] == '-';
    if (dashed)
        rest.remove_prefix(1);

    if (!rest.empty() && rest[0] == 'W') {
        rest.remove_prefix(1);
        if (rest.size() < 2 || !all_digits(rest.substr(0, 2)))
            return std::nullopt;
        const int week = number_of(rest.substr(0, 2));
        rest.remove_prefix(2);
        int day_of_week = 1;
        if (!rest.empty()) {
            if (dashed) {
                if (rest[0] != '-')
                    return std::nullopt;
                rest.remove_prefix(1);
            }
            if (rest.size() != 1 || !all_digits(rest))
                return std::nullopt;
            day_of_week = number_of(rest);
        }
        // Week 53 exists only in years that start on a Thursday, or on a
        // Wednesday in a leap year.
        const unsigned jan1 = weekday(sys_days(year{y} / 1 / 1)).iso_encoding();
        const bool long_year = jan1 == 4 || (jan1 == 3 && is_leap(y));
        if (week < 1 || week > (long_year ? 53 : 52) || day_of_week < 1 || day_of_week > 7)
            return std::nullopt;
        // Week 1 is the week holding 4 January.
        const sys_days jan4 = sys_days(year{y} / 1 / 4);
        const sys_days monday = jan4 - days(weekday(jan4).iso_encoding() - 1);
        return Date(monday + days((week - 1) * 7 + (day_of_week - 1)));
    }
    std::string_view month, day;
    if (dashed) {
        if (rest.size() != 5 || rest[2] != '-')
            return std::nullopt;
        month = rest.substr(0, 2);
        day = rest.substr(3, 2);
    } else {
        if (rest.size() != 4)
            return std::nullopt;
        month = rest.substr(0, 2);
        day = rest.substr(2, 2);
    }
    if (!all_digits(month) || !all_digits(day))
        return std::nullopt;
    const Date d{year{y}, std::chrono::month(static_cast<unsigned>(number_of(month))),
                 std::chrono::day(static_cast<unsigned>(number_of(day)))};
    if (!d.ok())
        return std::nullopt;
    return d;
}

// Reads one table's values, each of its field's kind, with {where} at the
// head of every refusal.
class Reader {
public:
    Reader(const toml::table& table, std::string where)
        : m_table(table), m_where(std::move(where)) {}

    const std::string& where() const { return m_where; }

    [[noreturn]] void refuse(std::string_view what) const {
        throw ConfigError(m_where + ": " + std::string(what));
    }

    std::optional<std::string> text(std::string_view key) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return std::nullopt;
        if (!node->is_string())
            refuse(in_quotes(key) + " must be text.");
        return *node->value<std::string>();
    }

    std::string required_text(std::string_view key) const {
        std::optional<std::string> value = text(key);
        if (!value)
            refuse(in_quotes(key) + " is missing.");
        return *value;
    }

    void read_text(std::string_view key, std::string& field, bool trim = false) const {
        if (auto v = text(key))
            field = trim ? text::trim(*v) : *v;
    }

    std::optional<int64_t> whole(std::string_view key) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return std::nullopt;
        if (!node->is_integer())
            refuse(in_quotes(key) + " must be a whole number.");
        return *node->value<int64_t>();
    }

    void read_whole(std::string_view key, int64_t& field) const {
        if (auto v = whole(key))
            field = *v;
    }

    void read_number(std::string_view key, double& field) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return;
        if (!node->is_number())
            refuse(in_quotes(key) + " must be a number.");
        // toml++ gives no double for an integer it cannot hold exactly; the
        // nearest one will do for a size.
        if (const auto* i = node->as_integer())
            field = static_cast<double>(i->get());
        else
            field = node->as_floating_point()->get();
    }

    void read_flag(std::string_view key, bool& field) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return;
        if (!node->is_boolean())
            refuse(in_quotes(key) + " must be true or false.");
        field = *node->value<bool>();
    }

    void read_text_list(std::string_view key, std::vector<std::string>& field) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return;
        std::optional<std::vector<std::string>> list = tomlread::text_list(*node);
        if (!list)
            refuse(in_quotes(key) + " must be a list of text values.");
        field = std::move(*list);
    }

    void read_date(std::string_view key, std::optional<Date>& field) const {
        const toml::node* node = m_table.get(key);
        if (!node)
            return;
        auto bad = [&] { refuse(in_quotes(key) + " must be a date written as YYYY-MM-DD."); };
        if (const auto* d = node->as_date()) {
            const toml::date& v = d->get();
            const Date date{std::chrono::year{v.year}, std::chrono::month{v.month},
                            std::chrono::day{v.day}};
            // The writer, like most readers, knows no year 0.
            if (v.year < 1 || !date.ok())
                bad();
            field = date;
        } else if (const auto* s = node->as_string()) {
            const std::string trimmed = text::trim(s->get());
            if (trimmed.empty()) {
                field.reset();
                return;
            }
            std::optional<Date> date = parse_iso_date(trimmed);
            if (!date)
                bad();
            field = date;
        } else {
            bad();
        }
    }

private:
    const toml::table& m_table;
    std::string m_where;
};

const toml::table& section_of(const toml::table& data, std::string_view key,
                              const toml::table& empty) {
    const toml::node* node = data.get(key);
    if (!node)
        return empty;
    const toml::table* table = node->as_table();
    if (!table)
        throw ConfigError(in_quotes(key) + " must be a section of settings.");
    return *table;
}

std::string lower(std::string_view s) {
    return text::to_lower(s);
}

InboxConfig read_inbox(const toml::table& entry) {
    const toml::node* name_node = entry.get("name");
    const std::string where = name_node && name_node->is_string()
                                  ? "inbox " + in_quotes(*name_node->value<std::string>())
                                  : std::string("an inbox");
    refuse_unknown(entry,
                   {"auth", "filters", "folder", "host", "mark_as", "mark_name", "name", "port",
                    "security", "username"},
                   where);
    const toml::table empty;
    const toml::table& filters = section_of(entry, "filters", empty);
    refuse_unknown(filters, {"before", "senders", "since", "subject_contains"}, where + " filters");

    const Reader r(entry, where);
    const Reader f(filters, where);
    InboxConfig inbox;
    InboxWords words{std::string(word(inbox.security)), std::string(word(inbox.auth)),
                     std::string(word(inbox.mark_as))};
    inbox.name = r.required_text("name");
    inbox.host = text::trim(r.required_text("host"));
    inbox.username = r.required_text("username");
    if (auto port = r.whole("port"))
        inbox.port = saturate_int(*port);
    if (auto v = r.text("security"))
        words.security = lower(*v);
    r.read_text("folder", inbox.folder);
    if (auto v = r.text("mark_as"))
        words.mark_as = lower(*v);
    r.read_text("mark_name", inbox.mark_name);
    f.read_text_list("senders", inbox.filters.senders);
    for (std::string& sender : inbox.filters.senders)
        sender = lower(text::trim(sender));
    f.read_text_list("subject_contains", inbox.filters.subject_contains);
    f.read_date("since", inbox.filters.since);
    f.read_date("before", inbox.filters.before);
    if (auto v = r.text("auth"))
        words.auth = lower(*v);
    check_inbox(inbox, &words);
    inbox.security = *from_word<Security>(words.security);
    inbox.auth = *from_word<Auth>(words.auth);
    inbox.mark_as = *from_word<MarkAs>(words.mark_as);
    return inbox;
}

WatchFolder read_watch_folder(const toml::table& entry) {
    const toml::node* name_node = entry.get("name");
    const std::string where = name_node && name_node->is_string()
                                  ? "watched folder " + in_quotes(*name_node->value<std::string>())
                                  : std::string("a watched folder");
    refuse_unknown(entry, {"name", "path", "recursive"}, where);
    const Reader r(entry, where);
    WatchFolder folder;
    r.read_flag("recursive", folder.recursive);
    folder.name = r.required_text("name");
    folder.path = r.required_text("path");
    validate_watch_folder(folder);
    return folder;
}

// The entries of a list of tables, or none when it is not one.
std::optional<std::vector<const toml::table*>> tables_of(const toml::node& node) {
    const toml::array* array = node.as_array();
    if (!array)
        return std::nullopt;
    std::vector<const toml::table*> out;
    for (const toml::node& item : *array) {
        const toml::table* table = item.as_table();
        if (!table)
            return std::nullopt;
        out.push_back(table);
    }
    return out;
}

Limits read_limits(const toml::table& t) {
    refuse_unknown(t,
                   {"max_attachment_mb", "max_message_mb", "max_pages", "parse_memory_mb",
                    "parse_timeout_seconds"},
                   "[limits]");
    const Reader r(t, "[limits]");
    Limits l;
    int64_t pages = l.max_pages, timeout = l.parse_timeout_seconds, memory = l.parse_memory_mb;
    r.read_number("max_attachment_mb", l.max_attachment_mb);
    r.read_number("max_message_mb", l.max_message_mb);
    r.read_whole("max_pages", pages);
    r.read_whole("parse_timeout_seconds", timeout);
    r.read_whole("parse_memory_mb", memory);
    auto usable = [](double mb) { return std::isfinite(mb) && mb > 0; };
    if (!usable(l.max_attachment_mb) || !usable(l.max_message_mb))
        r.refuse("sizes must be greater than zero.");
    if (!MAX_PAGES_RANGE.holds(pages))
        r.refuse(must_be_between("max_pages", MAX_PAGES_RANGE));
    if (!PARSE_TIMEOUT_RANGE.holds(timeout))
        r.refuse(must_be_between("parse_timeout_seconds", PARSE_TIMEOUT_RANGE));
    if (!PARSE_MEMORY_RANGE.holds(memory))
        r.refuse(must_be_between("parse_memory_mb", PARSE_MEMORY_RANGE));
    l.max_pages = static_cast<int>(pages);
    l.parse_timeout_seconds = static_cast<int>(timeout);
    l.parse_memory_mb = static_cast<int>(memory);
    return l;
}

OcrConfig read_ocr(const toml::table& t) {
    refuse_unknown(t, {"enabled", "language", "tesseract_path"}, "[ocr]");
    const Reader r(t, "[ocr]");
    OcrConfig o;
    r.read_flag("enabled", o.enabled);
    r.read_text("tesseract_path", o.tesseract_path, true);
    r.read_text("language", o.language, true);
    if (!matches_ocr_language(o.language)) {
        r.refuse(in_quotes(o.language) +
                 " is not a Tesseract language code such as eng or eng+fra.");
    }
    return o;
}

ExtractionConfig read_extraction(const toml::table& t) {
    refuse_unknown(t, {"review_below"}, "[extraction]");
    const Reader r(t, "[extraction]");
    ExtractionConfig e;
    r.read_number("review_below", e.review_below);
    if (!(e.review_below > 0 && e.review_below <= 1))
        r.refuse("review_below must be above 0 and no more than 1.");
    return e;
}

AiConfig read_ai(const toml::table& t) {
    refuse_unknown(t, {"enabled", "max_characters", "max_requests", "model"}, "[ai]");
    const Reader r(t, "[ai]");
    AiConfig a;
    int64_t characters = a.max_characters, requests = a.max_requests;
    r.read_flag("enabled", a.enabled);
    r.read_text("model", a.model, true);
    r.read_whole("max_characters", characters);
    r.read_whole("max_requests", requests);
    if (!matches_ai_model(a.model))
        r.refuse(in_quotes(a.model) + " is not a Claude model name such as claude-opus-5.");
    if (!AI_CHARACTERS_RANGE.holds(characters))
        r.refuse(must_be_between("max_characters", AI_CHARACTERS_RANGE));
    if (!AI_REQUESTS_RANGE.holds(requests))
        r.refuse(must_be_between("max_requests", AI_REQUESTS_RANGE));
    a.max_characters = static_cast<int>(characters);
    a.max_requests = static_cast<int>(requests);
    return a;
}

UpdatesConfig read_updates(const toml::table& t) {
    refuse_unknown(t, {"enabled", "last_checked", "latest_seen"}, "[updates]");
    const Reader r(t, "[updates]");
    UpdatesConfig u;
    r.read_flag("enabled", u.enabled);
    r.read_text("latest_seen", u.latest_seen, true);
    r.read_text("last_checked", u.last_checked, true);
    return u;
}

GoogleConfig read_google(const toml::table& t) {
    refuse_unknown(t, {"append_after_run", "client_file", "transactions_sheet"}, "[google]");
    const Reader r(t, "[google]");
    GoogleConfig g;
    r.read_text("transactions_sheet", g.transactions_sheet, true);
    if (!g.transactions_sheet.empty() && !is_sheet_id(g.transactions_sheet))
        r.refuse(in_quotes(g.transactions_sheet) + " is not a Google spreadsheet id.");
    r.read_flag("append_after_run", g.append_after_run);
    r.read_text("client_file", g.client_file, true);
    return g;
}

ScheduleConfig read_schedule(const toml::table& t) {
    refuse_unknown(t, {"every_minutes", "while_open"}, "[schedule]");
    const Reader r(t, "[schedule]");
    ScheduleConfig s;
    int64_t minutes = s.every_minutes;
    r.read_whole("every_minutes", minutes);
    if (!SCHEDULE_MINUTES_RANGE.holds(minutes))
        r.refuse(must_be_between("every_minutes", SCHEDULE_MINUTES_RANGE));
    s.every_minutes = static_cast<int>(minutes);
    r.read_flag("while_open", s.while_open);
    return s;
}

AppearanceConfig read_appearance(const toml::table& t) {
    refuse_unknown(t, {"theme"}, "[appearance]");
    const Reader r(t, "[appearance]");
    AppearanceConfig a;
    std::string theme(word(a.theme));
    r.read_text("theme", theme);
    std::optional<Theme> known = from_word<Theme>(theme);
    if (!known)
        r.refuse("theme must be one of " + listed_words<Theme>("'", ", ") + ".");
    a.theme = *known;
    return a;
}

DatabaseConfig read_database(const toml::table& t) {
    refuse_unknown(t, {"ca_file", "encryption", "url"}, "[database]");
    const Reader r(t, "[database]");
    DatabaseConfig d;
    r.read_text("url", d.url, true);
    std::string encryption(word(d.encryption));
    r.read_text("encryption", encryption);
    std::optional<Encryption> known = from_word<Encryption>(encryption);
    if (!known)
        r.refuse("encryption must be one of " + listed_words<Encryption>("'", ", ") + ".");
    d.encryption = *known;
    r.read_text("ca_file", d.ca_file, true);
    if (d.url.empty())
        return d;

    const Result<DatabaseUrl> url = parse_database_url(d.url);
    if (!url)
        r.refuse(in_quotes(hide_url_secrets(d.url)) + " is not a database URL.");
    if (!url->password.empty()) {
        r.refuse(
            "the URL contains a password. Remove it from the settings file, then set the server "
            "with 'corvane database use' or in the app's Settings, which keep the password in "
            "the keychain.");
    }
    // Options can carry a password, or change where and how the connection
    // goes around the encryption settings.
    if (url->options) {
        r.refuse(
            "the URL cannot hold options after '?'. Remove them: encryption and ca_file are "
            "settings of their own.");
    }
    if (!from_word<Backend>(url->backend))
        r.refuse("only SQLite, MySQL, MariaDB and PostgreSQL are supported.");
    return d;
}

}  // namespace

std::optional<Date> read_iso_date(std::string_view s) {
    return parse_iso_date(s);
}

namespace config {

std::string header() {
    return std::string(PRODUCT_NAME) +
           " settings.\nPasswords are kept in the system keychain, never in this file.";
}

AppConfig from_dict(const toml::table& data) {
    refuse_credentials(data);
    refuse_unknown(data,
                   {"ai", "appearance", "database", "extraction", "google", "inboxes", "limits",
                    "ocr", "schedule", "updates", "watch_folders"},
                   "the settings file");
    AppConfig config;

    if (const toml::node* node = data.get("inboxes")) {
        auto entries = tables_of(*node);
        if (!entries)
            throw ConfigError("'inboxes' must be a list of [[inboxes]] sections.");
        for (const toml::table* entry : *entries)
            config.inboxes.push_back(read_inbox(*entry));
    }
    for (std::size_t i = 0; i < config.inboxes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (config.inboxes[j].name == config.inboxes[i].name) {
                throw ConfigError("Two inboxes are called " + in_quotes(config.inboxes[i].name) +
                                  ". Each needs its own name.");
            }
        }
    }

    if (const toml::node* node = data.get("watch_folders")) {
        auto entries = tables_of(*node);
        if (!entries)
            throw ConfigError("'watch_folders' must be a list of [[watch_folders]] sections.");
        for (const toml::table* entry : *entries)
            config.watch_folders.push_back(read_watch_folder(*entry));
    }
    std::vector<std::string> names;
    for (const WatchFolder& f : config.watch_folders)
        names.push_back(f.name);
    std::sort(names.begin(), names.end());
    if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
        throw ConfigError("Two watched folders are called " + in_quotes(*dup) +
                          ". Each needs its own name.");
    }

    const toml::table empty;
    config.limits = read_limits(section_of(data, "limits", empty));
    config.ocr = read_ocr(section_of(data, "ocr", empty));
    config.extraction = read_extraction(section_of(data, "extraction", empty));
    config.ai = read_ai(section_of(data, "ai", empty));
    config.updates = read_updates(section_of(data, "updates", empty));
    config.google = read_google(section_of(data, "google", empty));
    config.schedule = read_schedule(section_of(data, "schedule", empty));
    config.appearance = read_appearance(section_of(data, "appearance", empty));
    config.database = read_database(section_of(data, "database", empty));
    return config;
}

AppConfig load(const fs::path& path) {
    // A settings file that cannot be read is the person's to mend, whatever
    // stands in its place (a folder, a device) or keeps it from being read.
    auto unreadable = [&](const std::string& why) {
        return ConfigError(fs::absolute(path).string() + " could not be read as settings: " + why +
                           ".");
    };
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw unreadable(plain_reason(ec.value()));
        return AppConfig{};
    }
    if (fs::is_directory(status))
        throw unreadable("it is a folder");
    std::string bytes;
    try {
        bytes = read_file(path);
    } catch (const std::system_error& e) {
        if (e.code() == ReadRefusal::not_regular)
            throw unreadable(e.code().message());
        throw unreadable(plain_reason(e.code().value()));
    }
    toml::table data;
    try {
        // A byte-order mark is passed over: editors on Windows add one.
        data = toml::parse(bytes, path.string());
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw ConfigError(fs::absolute(path).string() + " could not be read as settings: " +
                          std::string(e.description()) + " (at line " + std::to_string(at.line) +
                          ", column " + std::to_string(at.column) + ")");
    }
    return from_dict(data);
}

tomlwrite::Table to_dict(const AppConfig& c) {
    using tomlwrite::Absent;
    using tomlwrite::List;
    using tomlwrite::Table;
    using tomlwrite::Value;

    // Whole sizes are written as whole numbers (25, not 25.0) while they fit
    // one; beyond 64 bits no reader could take them back.
    auto size = [](double mb) -> Value {
        if (std::isfinite(mb) && mb == std::floor(mb) && std::fabs(mb) < 9223372036854775808.0)
            return static_cast<int64_t>(mb);
        return mb;
    };
    auto texts = [](const std::vector<std::string>& items) {
        List out;
        for (const std::string& s : items)
            out.emplace_back(s);
        return out;
    };
    auto date = [](const std::optional<Date>& d) -> Value {
        if (d)
            return *d;
        return Absent{};
    };

    Table root;
    root.set("limits", Table{{"max_attachment_mb", size(c.limits.max_attachment_mb)},
                             {"max_message_mb", size(c.limits.max_message_mb)},
                             {"max_pages", c.limits.max_pages},
                             {"parse_timeout_seconds", c.limits.parse_timeout_seconds},
                             {"parse_memory_mb", c.limits.parse_memory_mb}});
    root.set("ocr", Table{{"enabled", c.ocr.enabled},
                          {"tesseract_path", c.ocr.tesseract_path},
                          {"language", c.ocr.language}});
    root.set("extraction", Table{{"review_below", c.extraction.review_below}});
    root.set("ai", Table{{"enabled", c.ai.enabled},
                         {"model", c.ai.model},
                         {"max_characters", c.ai.max_characters},
                         {"max_requests", c.ai.max_requests != AiConfig{}.max_requests
                                              ? Value(c.ai.max_requests)
                                              : Value(Absent{})}});
    root.set("updates", Table{{"enabled", c.updates.enabled},
                              {"latest_seen", c.updates.latest_seen},
                              {"last_checked", c.updates.last_checked}});
    root.set("google", Table{{"client_file", c.google.client_file},
                             {"transactions_sheet", c.google.transactions_sheet},
                             {"append_after_run", c.google.append_after_run}});
    root.set("schedule", Table{{"every_minutes", c.schedule.every_minutes},
                               {"while_open", c.schedule.while_open}});
    root.set("appearance", Table{{"theme", std::string(word(c.appearance.theme))}});
    root.set("database", Table{{"url", c.database.url},
                               {"encryption", c.database.encryption != DatabaseConfig{}.encryption
                                                  ? Value(std::string(word(c.database.encryption)))
                                                  : Value(Absent{})},
                               {"ca_file", !c.database.ca_file.empty() ? Value(c.database.ca_file)
                                                                       : Value(Absent{})}});

    List inboxes;
    for (const InboxConfig& i : c.inboxes) {
        inboxes.emplace_back(Table{
            {"name", i.name},
            {"host", i.host},
            {"port", i.port},
            {"security", std::string(word(i.security))},
            {"username", i.username},
            {"auth", std::string(word(i.auth))},
            {"folder", i.folder},
            {"mark_as", std::string(word(i.mark_as))},
            {"mark_name", i.mark_name},
            {"filters", Table{{"senders", texts(i.filters.senders)},
                              {"subject_contains", texts(i.filters.subject_contains)},
                              {"since", date(i.filters.since)},
                              {"before", date(i.filters.before)}}},
        });
    }
    root.set("inboxes", std::move(inboxes));

    List folders;
    for (const WatchFolder& f : c.watch_folders) {
        folders.emplace_back(Table{{"name", f.name}, {"path", f.path}, {"recursive", f.recursive}});
    }
    root.set("watch_folders", std::move(folders));
    return root;
}

std::string dumps(const AppConfig& config) {
    return tomlwrite::dumps(to_dict(config), header());
}

void save(const AppConfig& config, const fs::path& path) {
    // The whole text exists before any file is touched.
    const std::string text = dumps(config);
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    AtomicFile file(path, ".config-");
    file.write(text);
    file.commit();
}

}  // namespace config

}  // namespace corvane::core
