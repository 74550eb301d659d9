#pragma once
// Domains made to look like one a register supplier writes from: a letter
// changed, added, dropped or swapped, a hyphen or a listed word added or
// taken away, the same name at another ending, letters of another
// alphabet (or pairs such as "rn") that read as others, or the supplier's
// whole domain placed in front of someone else's.
//
// Pure functions over text; any thread may call them at once.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::quilden {

// Endings of two labels under which organisations register their names.
inline constexpr std::array<std::string_view, 25> TWO_PART_ENDINGS = {
    "co.uk",  "org.uk",    "me.uk",  "ltd.uk", "plc.uk", "net.uk", "sch.uk", "ac.uk",  "gov.uk",
    "nhs.uk", "police.uk", "com.au", "net.au", "org.au", "co.nz",  "net.nz", "org.nz", "co.za",
    "com.sg", "com.hk",    "co.in",  "com.br", "co.jp",  "com.cn", "com.mx",
};

// Words that may be added to or taken from a supplier's name.
inline constexpr std::array<std::string_view, 41> ADDED_WORDS = {
    "account", "accounts", "accounting", "ap",      "ar",         "billing",   "bills",
    "credit",  "finance",  "financial",  "invoice", "invoices",   "invoicing", "ledger",
    "pay",     "payment",  "payments",   "remit",   "remittance", "admin",     "office",
    "secure",  "support",  "team",       "mail",    "email",      "online",    "portal",
    "service", "services", "group",      "global",  "hq",         "uk",        "gb",
    "co",      "ltd",      "limited",    "plc",     "llp",        "inc",
};

// Shortest register name (look form without hyphens, in characters) for
// which a distance of one, or of two, counts.
inline constexpr std::size_t ONE_LETTER_FROM = 5;
inline constexpr std::size_t TWO_LETTERS_FROM = 10;

struct Lookalike {
    std::string domain;    // the sender-side domain, plain
    std::string imitates;  // the register domain it imitates, plain
    std::string how;       // how, a fragment shown inside the alert

    friend bool operator==(const Lookalike&, const Lookalike&) = default;
};

// Whitespace and outer full stops removed, lower case, each "xn--" label
// decoded from Punycode (one that does not decode stays as it was).
std::string plain_domain(std::string_view domain);

// The registered part of a domain: its name label and ending joined by a
// full stop, or the name alone with no ending; of the plain form.
std::string organisation(std::string_view domain);

// The look form of a name label: other alphabets' look-alike letters made
// Latin, NFKD with combining marks dropped, then "rn" -> "m", "vv" -> "w",
// "0" -> "o", "1" -> "l". The flat form also drops hyphens.
std::string look_form(std::string_view name);
std::string flat_form(std::string_view name);

// The optimal string alignment distance between two texts, in characters;
// 3 at once when their lengths differ by more than 2.
std::size_t distance(std::string_view a, std::string_view b);

// Register domains prepared once for many lookalike questions: plain,
// without repeats, in code-point order, each with its name, ending and
// look forms worked out. Immutable; any thread may share one.
class KnownDomains {
public:
    explicit KnownDomains(const std::vector<std::string>& domains);

    struct Known {
        std::string plain;
        std::string name;
        std::string ending;
        std::string organisation;
        std::string look;
        std::string flat;
        std::optional<std::string> skeleton;
    };
    const std::vector<Known>& domains() const { return m_domains; }
    bool empty() const { return m_domains.empty(); }

private:
    std::vector<Known> m_domains;
};

// The first known domain (plain forms, code-point order) that `domain`
// imitates, and how; none when it imitates none, is empty, or belongs to
// the same organisation as any known domain. Callers leave out domains
// that say nothing, on both sides.
std::optional<Lookalike> lookalike(std::string_view domain, const std::vector<std::string>& known);
std::optional<Lookalike> lookalike(std::string_view domain, const KnownDomains& known);

}  // namespace corvane::quilden
