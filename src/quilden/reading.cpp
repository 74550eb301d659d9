#include "quilden/reading.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/decimal.hpp"
#include "extractor/rules.hpp"
#include "quilden/wording.hpp"

namespace corvane::quilden {

namespace {

double two_places(double value) {
    return core::round_half_even(value, 2);
}

// Every value beside one of the labels, each (page, line, value) once,
// by page then line.
std::vector<extractor::Found> candidates(const extractor::DocumentView& view,
                                         std::span<const std::string_view> labels,
                                         std::string_view type,
                                         std::vector<std::string> exclude = {}) {
    extractor::Rule rule;
    rule.kind = "keyword";
    for (std::string_view label : labels) {
        rule.keywords.emplace_back(label);
    }
    rule.exclude = std::move(exclude);
    extractor::FieldSpec spec;
    spec.name = std::string(type);
    spec.type = std::string(type);
    spec.rules = {rule};

    std::vector<extractor::Found> kept;
    for (auto& found : extractor::keyword_candidates(rule, spec, view)) {
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
            return k.page == found.page && k.line == found.line && k.value == found.value;
        });
        if (!seen) {
            kept.push_back(std::move(found));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.page != b.page ? a.page < b.page : a.line < b.line;
    });
    return kept;
}

std::vector<extractor::Found> sort_code_candidates(const extractor::DocumentView& view) {
    return candidates(view, SORT_CODE_LABELS, "sort_code");
}

std::vector<extractor::Found> account_candidates(const extractor::DocumentView& view) {
    return candidates(view, ACCOUNT_LABELS, "account_number", {"customer", "account name"});
}

std::optional<BankDetails> make(const BankDetailsInput& input) {
    try {
        return bank_details(input);
    } catch (const BankDetailsError&) {
        return std::nullopt;
    }
}

std::optional<FoundDetails> template_set(const std::vector<extractor::FieldResult>& results) {
    // The first non-empty result of each type, types in the order first met.
    std::vector<const extractor::FieldResult*> chosen;
    for (const auto& result : results) {
        if (!result.value || result.value->empty()) {
            continue;
        }
        const bool have = std::any_of(chosen.begin(), chosen.end(), [&](const auto* c) {
            return c->value_type == result.value_type;
        });
        if (!have) {
            chosen.push_back(&result);
        }
    }
    const auto value_of = [&](std::string_view type) -> std::string_view {
        for (const auto* c : chosen) {
            if (c->value_type == type) {
                return *c->value;
            }
        }
        return {};
    };
    const std::string_view sort_code = value_of("sort_code");
    const std::string_view account = value_of("account_number");
    const std::string_view iban = value_of("iban");
    if (!((!sort_code.empty() && !account.empty()) || !iban.empty())) {
        return std::nullopt;
    }
    auto details = make({.sort_code = sort_code,
                         .account_number = account,
                         .iban = iban,
                         .bic = value_of("bic"),
                         .payee_name = value_of("payee")});
    if (!details) {
        return std::nullopt;
    }
    FoundDetails found;
    found.details = std::move(*details);
    found.source = std::string(TEMPLATE);
    found.page = 0;
    double lowest = 1.0;
    bool first = true;
    for (const auto* c : chosen) {
        if (!first) {
            found.how += "; ";
        }
        found.how += c->name + " " + c->rule;
        if (first || c->confidence < lowest) {
            lowest = c->confidence;
        }
        first = false;
        if (found.page == 0 && c->page && *c->page != 0) {
            found.page = *c->page;
        }
    }
    if (found.page == 0) {
        found.page = 1;
    }
    found.confidence = two_places(lowest);
    return found;
}

bool same_account(const BankDetails& a, const BankDetails& b) {
    const auto pa = a.uk_pair();
    const auto pb = b.uk_pair();
    if (pa && pb && *pa == *pb) {
        return true;
    }
    return !a.iban.empty() && a.iban == b.iban;
}

const extractor::Found* first_on(const std::vector<extractor::Found>& list, int page) {
    for (const auto& c : list) {
        if (c.page == page) {
            return &c;
        }
    }
    return list.empty() ? nullptr : &list.front();
}

}  // namespace

std::vector<FoundDetails> find(const parser::ParsedDocument& document) {
    const extractor::DocumentView view(document);
    const auto sort_codes = sort_code_candidates(view);
    const auto accounts = account_candidates(view);

    std::vector<FoundDetails> sets;
    for (const auto& sc : sort_codes) {
        const extractor::Found* nearest = nullptr;
        int best = 0;
        for (const auto& ac : accounts) {
            if (ac.page != sc.page) {
                continue;
            }
            const int distance = std::abs(ac.line - sc.line);
            if (distance > PAIR_REACH_LINES) {
                continue;
            }
            if (nearest == nullptr || distance < best) {
                nearest = &ac;
                best = distance;
            }
        }
        if (nearest == nullptr) {
            continue;
        }
        auto details = make({.sort_code = sc.value, .account_number = nearest->value});
        if (!details) {
            continue;
        }
        sets.push_back({std::move(*details), sc.page,
                        "sort code " + sc.how + ", account number " + nearest->how,
                        two_places(std::min(sc.confidence, nearest->confidence)),
                        std::string(FINDER)});
    }
    for (const auto& page : document.pages) {
        for (const auto& iban : find_ibans(page.text)) {
            auto details = make({.iban = iban});
            if (!details) {
                continue;
            }
            sets.push_back({std::move(*details), page.number,
                            "an IBAN on page " + std::to_string(page.number), CONFIDENCE_IBAN,
                            std::string(FINDER)});
        }
    }

    std::vector<FoundDetails> kept;
    for (auto& set : sets) {
        auto twin = std::find_if(kept.begin(), kept.end(), [&](const FoundDetails& k) {
            return same_account(k.details, set.details);
        });
        if (twin == kept.end()) {
            kept.push_back(std::move(set));
            continue;
        }
        BankDetails merged;
        merged.sort_code =
            twin->details.sort_code.empty() ? set.details.sort_code : twin->details.sort_code;
        merged.account_number = twin->details.account_number.empty() ? set.details.account_number
                                                                     : twin->details.account_number;
        merged.iban = twin->details.iban.empty() ? set.details.iban : twin->details.iban;
        twin->details = std::move(merged);
        twin->how += "; " + set.how;
        twin->confidence = std::max(twin->confidence, set.confidence);
    }

    if (kept.size() == 1) {
        FoundDetails& only = kept.front();
        const auto bics = candidates(view, BIC_LABELS, "bic");
        const auto payees = candidates(view, PAYEE_LABELS, "payee");
        const extractor::Found* bic =
            only.details.iban.empty() ? nullptr : first_on(bics, only.page);
        const extractor::Found* payee = first_on(payees, only.page);
        if (bic != nullptr || payee != nullptr) {
            auto fuller =
                make({.sort_code = only.details.sort_code,
                      .account_number = only.details.account_number,
                      .iban = only.details.iban,
                      .bic = bic ? std::string_view(bic->value) : std::string_view{},
                      .payee_name = payee ? std::string_view(payee->value) : std::string_view{}});
            if (fuller) {
                only.details = std::move(*fuller);
            }
        }
    }
    return kept;
}

std::vector<FoundDetails> read(const parser::ParsedDocument& document,
                               const BankResults& template_results) {
    if (template_results) {
        if (auto set = template_set(*template_results)) {
            return {std::move(*set)};
        }
    }
    return find(document);
}

Hidden values_to_hide(const parser::ParsedDocument& document, const BankResults& template_results) {
    Hidden hidden;
    if (template_results) {
        for (const auto& result : *template_results) {
            if (!result.value || result.value->empty()) {
                continue;
            }
            if (result.value_type == "sort_code") {
                hidden.sort_codes.insert(*result.value);
            } else if (result.value_type == "account_number") {
                hidden.account_numbers.insert(*result.value);
            } else if (result.value_type == "iban") {
                hidden.ibans.insert(*result.value);
            }
        }
    }
    const extractor::DocumentView view(document);
    for (const auto& c : sort_code_candidates(view)) {
        hidden.sort_codes.insert(c.value);
    }
    for (const auto& c : account_candidates(view)) {
        hidden.account_numbers.insert(c.value);
    }
    for (const auto& page : document.pages) {
        for (auto& iban : find_ibans(page.text)) {
            hidden.ibans.insert(std::move(iban));
        }
    }
    for (const auto& iban : hidden.ibans) {
        if (const auto pair = uk_pair_in_iban(iban)) {
            hidden.sort_codes.insert(pair->sort_code);
            hidden.account_numbers.insert(pair->account_number);
        }
    }
    return hidden;
}

std::optional<std::string> unread(const parser::ParsedDocument& document,
                                  const std::vector<FoundDetails>& found) {
    if (!found.empty()) {
        return std::nullopt;
    }
    return unread(document.text());
}

}  // namespace corvane::quilden
