#pragma once
// The extract pass's test bench: a data folder on each database with saved
// readings made from doc_builder pages, templates the test writes, and
// recording doubles of the checks and of the AI of a pass.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/keychain.hpp"
#include "extractor/service.hpp"
#include "store/store_fixture.hpp"
#include "support/doc_builder.hpp"

namespace corvane::test {

// The checks as the pass sees them: set verdicts, a record of every call,
// and a chosen call that throws.
class RecordingChecks : public extractor::PassChecks {
public:
    enum class Failure { register_locked, keychain };

    std::vector<std::string> calls;
    // The bank results each document's reading was handed, by attachment.
    std::map<int64_t, std::optional<std::vector<extractor::FieldResult>>> handed;
    std::map<int64_t, extractor::CheckSeen> verdicts;
    int read_again_gives = 0;
    // "open_seal", "store_reading", "refresh", "check_for" or "read_again".
    std::optional<std::string> fail_on;
    Failure failure = Failure::register_locked;

    std::unique_ptr<Opened> open_seal(const store::SessionFactory&) override {
        note("open_seal");
        return std::make_unique<Opened>();
    }
    // Run inside the unit of work the reading is stored in, before the
    // call records itself (and fails when it is to).
    std::function<void(store::Session&, int64_t attachment_id)> while_storing;

    void store_reading(store::Session& session, const Opened&, int64_t attachment_id,
                       const parser::ParsedDocument&,
                       const std::optional<std::vector<extractor::FieldResult>>& bank) override {
        if (while_storing)
            while_storing(session, attachment_id);
        note("store_reading");
        calls.back() += " " + std::to_string(attachment_id);
        handed[attachment_id] = bank;
    }
    int refresh(const store::SessionFactory&, const Opened&,
                const std::optional<std::set<int64_t>>& ids,
                const std::set<int64_t>& again) override {
        note("refresh");
        calls.back() += " " + (ids ? join(*ids) : std::string("all")) + " again " + join(again);
        return 1;
    }
    std::optional<extractor::CheckSeen> check_for(const store::SessionFactory&,
                                                  int64_t attachment_id) override {
        note("check_for");
        calls.back() += " " + std::to_string(attachment_id);
        auto it = verdicts.find(attachment_id);
        if (it == verdicts.end())
            return std::nullopt;
        return it->second;
    }
    int read_again(const store::SessionFactory&, const Opened&, const core::Home&,
                   const extractor::TemplateSet&) override {
        note("read_again");
        return read_again_gives;
    }

    // The calls whose text begins with `prefix`.
    std::vector<std::string> of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

private:
    void note(const std::string& call) {
        if (fail_on == call) {
            calls.push_back(call + " failed");
            if (failure == Failure::keychain)
                throw core::keychain::KeychainError("the keyring is locked");
            throw extractor::RegisterUnavailable("The register is locked for this test.");
        }
        calls.push_back(call);
    }
    static std::string join(const std::set<int64_t>& ids) {
        std::string out;
        for (int64_t id : ids)
            out += (out.empty() ? "" : ",") + std::to_string(id);
        return out.empty() ? "-" : out;
    }
};

// The AI of a pass, scripted: each consult gives what `answer` says, and
// the allowance, `left` and stopping behave as a session's do.
class ScriptedAi : public extractor::PassAi {
public:
    using Script =
        std::function<extractor::AiAnswer(int64_t attachment_id, const extractor::Template* tmpl)>;

    Script answer;
    bool is_stopped = false;
    int allowance = 50;
    int asked = 0;
    int not_asked = 0;
    std::vector<int64_t> consulted;
    // What each consult was given to hide, by attachment.
    std::map<int64_t, std::optional<std::vector<extractor::FieldResult>>> bank_given;
    std::map<int64_t, std::string> date_orders;

    bool stopped() const override { return is_stopped; }
    bool full() const override { return asked >= allowance; }
    void count_left() override { ++not_asked; }
    int left() const override { return not_asked; }
    int max_requests() const override { return allowance; }
    extractor::AiAnswer consult(const store::SessionFactory&, const parser::ParsedDocument&,
                                const extractor::Template* tmpl, std::string_view date_order,
                                const std::optional<std::vector<extractor::FieldResult>>& bank,
                                int64_t attachment_id, std::optional<int64_t>, double) override {
        consulted.push_back(attachment_id);
        bank_given[attachment_id] = bank;
        date_orders[attachment_id] = std::string(date_order);
        if (is_stopped)
            return {store::AiState::failed, std::nullopt, "the AI will be asked next time"};
        if (full()) {
            ++not_asked;
            return {store::AiState::failed, std::nullopt, "the AI will be asked next time"};
        }
        ++asked;
        return answer(attachment_id, tmpl);
    }
    // The template's value where it found one that needs no review, else
    // the suggestion when it has a value.
    std::vector<extractor::FieldResult> merge(
        const std::vector<extractor::FieldResult>& results,
        const std::vector<extractor::FieldResult>& suggestions, double) override {
        std::vector<extractor::FieldResult> out;
        for (const auto& r : results) {
            auto s = std::find_if(suggestions.begin(), suggestions.end(),
                                  [&](const auto& x) { return x.name == r.name; });
            out.push_back(s != suggestions.end() && s->value && (!r.value || r.needs_review) ? *s
                                                                                             : r);
        }
        return out;
    }
};

// An AI reading of one value.
inline extractor::FieldResult ai_value(std::string name, std::string type,
                                       std::optional<std::string> value,
                                       bool needs_review = false) {
    extractor::FieldResult r;
    r.name = std::move(name);
    r.value_type = std::move(type);
    r.value = std::move(value);
    r.confidence = r.value ? 0.8 : 0.0;
    r.needs_review = needs_review;
    r.rule = "read by the AI (test-model), certain";
    r.page = r.value ? std::optional<int>(1) : std::nullopt;
    r.method = store::Method::ai;
    return r;
}

class PassTest : public StoreOnEachDatabase {
protected:
    void SetUp() override;

    // The templates in use: the test's own from `own()` with the shipped
    // samples only when `with_samples`.
    extractor::TemplateSet templates(bool with_samples = false) const;
    // Writes one of the person's template files.
    void write_template(const std::string& file, const std::string& text) const;
    std::filesystem::path own() const { return root() / "templates"; }

    // Saves the reading and records its file as read; gives the attachment id.
    int64_t add_document(const parser::ParsedDocument& document, const std::string& filename,
                         std::optional<std::string> sender = std::nullopt,
                         std::optional<std::string> subject = std::nullopt,
                         store::AttachmentStatus status = store::AttachmentStatus::parsed);

    extractor::ExtractSummary run(const extractor::TemplateSet& set,
                                  extractor::PassAi* ai = nullptr,
                                  const std::set<int64_t>& redo = {},
                                  std::optional<int64_t> run_id = std::nullopt);

    std::optional<store::Extraction> extraction_for(int64_t attachment_id) const;
    std::vector<store::ExtractedField> fields_for(int64_t attachment_id) const;
    std::string attachment_status(int64_t attachment_id) const;
    void mark_read_again(int64_t attachment_id) const;

    core::AppConfig config;
    RecordingChecks checks;
};

}  // namespace corvane::test
