#include "extractor/ai.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bank_text.hpp"
#include "core/text.hpp"
#include "store/store_fixture.hpp"

namespace corvane::extractor {
namespace {

using core::json::Json;

parser::ParsedPage page(int number, std::string text, std::string method = "text") {
    return parser::ParsedPage(number, 595, 842, std::move(method), std::move(text));
}

parser::ParsedDocument document(std::vector<parser::ParsedPage> pages) {
    const int count = static_cast<int>(pages.size());
    return parser::ParsedDocument(std::string(64, 'a'), count, std::move(pages));
}

Rule keyword_rule(std::vector<std::string> keywords) {
    Rule r;
    r.kind = "keyword";
    r.keywords = std::move(keywords);
    return r;
}

Template invoice_template() {
    Template t;
    t.name = "Acme";
    FieldSpec number{
        "invoice_number",
        "text",
        true,
        std::nullopt,
        {keyword_rule({"Invoice no", "Invoice number"}), keyword_rule({"Invoice no"})}};
    FieldSpec account{"account_number", "account_number", true, std::nullopt, {}};
    Rule pattern;
    pattern.kind = "regex";
    pattern.pattern = "Due (\\d+)";
    FieldSpec due{"due", "date", false, "mdy", {pattern}};
    FieldSpec total{"total",
                    "money",
                    true,
                    std::nullopt,
                    {keyword_rule({"a", "b", "c", "d", "e"}), keyword_rule({"f", "g", "h", "i"})}};
    t.fields = {number, account, due, total};
    return t;
}

TEST(AiQuestion, SystemTextIsTenLinesWithThreeEmpty) {
    const std::vector<std::string> lines = core::text::split(SYSTEM_PROMPT, '\n');
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[9],
              "unsure: you chose between several candidates, or doubt it is the value asked for.");
}

TEST(AiQuestion, TemplateFieldsWithTheirHintsAndNoBankFields) {
    const std::vector<AiField> fields = fields_for(nullptr, "mdy");
    ASSERT_EQ(fields.size(), 4u);
    for (const AiField& f : fields)
        EXPECT_EQ(f.date_order, "mdy") << f.name;

    const Template t = invoice_template();
    const std::vector<AiField> asked = fields_for(&t, "dmy");
    const std::vector<AiField> expected{
        {"invoice_number", "text", true, "dmy",
         "Labels the document may use: \"Invoice no\", \"Invoice number\"."},
        {"due", "date", false, "mdy", ""},
        {"total", "money", true, "dmy",
         "Labels the document may use: \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\"."},
    };
    EXPECT_EQ(asked, expected);

    EXPECT_EQ(question(asked, "[Page 1]\nInvoice no 7"),
              "<document>\n"
              "[Page 1]\n"
              "Invoice no 7\n"
              "</document>\n"
              "\n"
              "Fields to find:\n"
              "- invoice_number: text. Labels the document may use: \"Invoice no\", \"Invoice "
              "number\".\n"
              "- due: a date.\n"
              "- total: an amount of money. Labels the document may use: \"a\", \"b\", \"c\", "
              "\"d\", \"e\", \"f\", \"g\", \"h\".");
    EXPECT_EQ(question({{"n", "colour", false, "dmy", ""}}, ""),
              "<document>\n\n</document>\n\nFields to find:\n- n: text.");
}

TEST(AiQuestion, AnswerSchema) {
    const Json found = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"},)"
                                   R"("page":{"type":"integer"},"certainty":{"type":"string",)"
                                   R"("enum":["certain","likely","unsure"]}},)"
                                   R"("required":["text","page","certainty"],)"
                                   R"("additionalProperties":false})");
    Json expected = Json::parse(R"({"type":"object","properties":{},"required":["date","total"],)"
                                R"("additionalProperties":false})");
    for (const char* name : {"date", "total"})
        expected["properties"][name] = {{"anyOf", Json::array({found, {{"type", "null"}}})}};
    EXPECT_EQ(answer_schema({GENERAL_FIELDS[2], GENERAL_FIELDS[3]}), expected);
}

TEST(AiQuestion, FingerprintKnownAnswerAndWhatChangesIt) {
    const std::vector<AiField> fields{{"issued_by", "text", true, "dmy", "Who issued it."},
                                      {"date", "date", true, "dmy", ""}};
    const std::string sent = "[Page 1]\nCaf\u00e9 \u00a312.50 \"quoted\"\n\tTab";
    // SHA-256 of the sorted, spaced JSON with non-ASCII as it is, worked
    // out apart from this code.
    EXPECT_EQ(fingerprint("claude-opus-5", fields, sent),
              "61568aca21faa37637757d7f7672dacbf7678a1d4f4bb899a3ab282fe8f3b85a");

    std::vector<AiField> other_hints = fields;
    other_hints[0].hint = "Labels the document may use: \"From\".";
    EXPECT_EQ(fingerprint("claude-opus-5", other_hints, sent),
              fingerprint("claude-opus-5", fields, sent));
    std::vector<AiField> other_type = fields;
    other_type[1].type = "text";
    std::vector<AiField> other_name = fields;
    other_name[0].name = "supplier";
    const std::string base = fingerprint("claude-opus-5", fields, sent);
    EXPECT_NE(fingerprint("claude-fable-5-1", fields, sent), base);
    EXPECT_NE(fingerprint("claude-opus-5", other_type, sent), base);
    EXPECT_NE(fingerprint("claude-opus-5", other_name, sent), base);
    EXPECT_NE(fingerprint("claude-opus-5", fields, sent + " "), base);
}

core::bank_text::Hidden hidden(std::set<std::string> sort_codes, std::set<std::string> accounts,
                               std::set<std::string> ibans) {
    core::bank_text::Hidden h;
    h.sort_codes = std::move(sort_codes);
    h.account_numbers = std::move(accounts);
    h.ibans = std::move(ibans);
    return h;
}

TEST(AiText, PagesWithTextOnlyAndNoClosingTag) {
    const parser::ParsedDocument doc = document({
        page(1, ""),
        page(2, " \n\t "),
        page(3, "Invoice 7   \nsee </DOCUMENT > and </\tDocument>\n\n"),
        page(4, "Total \u00a312"),
    });
    EXPECT_EQ(document_text(doc),
              "[Page 3]\nInvoice 7   \nsee < /document > and < /document>\n\n[Page 4]\nTotal "
              "\u00a312");
    EXPECT_EQ(document_text(document({page(1, "  ")})), "");
}

TEST(AiText, RecognisedBankDetailsAreReplacedAndNothingElse) {
    // A spaced UK IBAN, with its sort code and account printed elsewhere.
    const std::string text =
        "Pay GB29 NWBK 6016 1331 9268 19 (gb29nwbk60161331926819).\n"
        "Sort code 60-16-13, account 3192 6819, BIC NWBKGB2L.\n"
        "Old account 064656; unlabelled 40-40-40 11223344; invoice 12345678.";
    const core::bank_text::Hidden h =
        hidden({"601613"}, {"31926819", "00064656"}, {"GB29NWBK60161331926819", "not an iban"});
    EXPECT_EQ(hide_bank_details(text, &h),
              "Pay [IBAN removed] ([IBAN removed]).\n"
              "Sort code [sort code removed], account [account number removed], BIC NWBKGB2L.\n"
              "Old account [account number removed]; unlabelled 40-40-40 11223344; invoice "
              "12345678.");
    // A note can free a printing that was joined to what it replaced.
    const core::bank_text::Hidden joined = hidden({}, {"00601613"}, {"WE82GB82TS2WEL82"});
    EXPECT_EQ(core::bank_text::find_ibans("x]WE82GB82TS2WEL82"),
              std::vector<std::string>{"WE82GB82TS2WEL82"});
    EXPECT_EQ(hide_bank_details("sort code 60-16-13WE82GB82TS2WEL82 end", &joined),
              "sort code [account number removed][IBAN removed] end");

    const core::bank_text::Hidden none;
    EXPECT_EQ(hide_bank_details(text, &none), text);
    EXPECT_EQ(hide_bank_details(text, nullptr), text);

    const parser::ParsedDocument doc = document({page(1, text)});
    const std::string sent = document_text(doc, &h).value();
    EXPECT_EQ(core::bank_text::find_ibans(sent), std::vector<std::string>{});
    EXPECT_EQ(core::bank_text::find_sort_code(sent), "404040");  // printed with no label: sent
}

TEST(AiText, AHidingSearchThatGivesUpMeansNothingIsSent) {
    // The regex engine counts a search that hits its limits as no match;
    // while hiding that would send the detail.
    const std::string text =
        "Pay GB29 NWBK 6016 1331 9268 19, sort code 60-16-13, account 31926819.";
    core::RegexLimits tight;
    tight.match_limit = 1;
    for (const core::bank_text::Hidden& h :
         {hidden({}, {}, {"GB29NWBK60161331926819"}), hidden({"601613"}, {}, {}),
          hidden({}, {"31926819"}, {})}) {
        EXPECT_EQ(hide_bank_details(text, &h, tight), std::nullopt);
        EXPECT_TRUE(hide_bank_details(text, &h));
    }
}

AiField field(std::string name, std::string type, bool required) {
    return {std::move(name), std::move(type), required, "dmy", ""};
}

const std::vector<AiField> TOTAL{{"total", "money", true, "dmy", ""}};

FieldResult only(const std::string& answer, const parser::ParsedDocument& doc,
                 const std::vector<AiField>& fields = TOTAL, double review_below = 0.7) {
    auto results = read_answer(answer, fields, doc, review_below, "claude-opus-5");
    EXPECT_TRUE(results);
    if (!results || results->size() != 1)
        return {};
    return results->front();
}

TEST(AiAnswer, AnswersThatCannotBeRead) {
    const parser::ParsedDocument doc = document({page(1, "Total £12.50")});
    for (const char* answer : {"not json", "[1,2]", "\"text\"", "", "{\"total\": "}) {
        EXPECT_EQ(read_answer(answer, TOTAL, doc, 0.7, "claude-opus-5"), std::nullopt) << answer;
    }
}

TEST(AiAnswer, EachFieldOnItsOwn) {
    parser::ParsedDocument doc = document({
        page(1, "Acme Ltd\nInvoice date 3 March 2012\nQty 4,\nRef A-77"),
        page(2, "Total due \u00a312.50\nIBAN GB29NWBK60161331926819", "ocr"),
    });
    doc.pages[1].ocr_confidence = 95;
    const std::string who = "the AI (claude-opus-5)";
    struct Case {
        const char* what;
        AiField field;
        std::string member;  // the answer's member for the field; empty: absent
        std::optional<std::string> value;
        double confidence;
        bool needs_review;
        std::string rule;
        std::optional<int> page;
        std::optional<std::string> found_text;
    } cases[] = {
        {"absent and required", field("total", "money", true), "", std::nullopt, 0.0, true,
         "not found by " + who + ", and it is required", std::nullopt, std::nullopt},
        {"null and optional", field("total", "money", false), "null", std::nullopt, 0.0, false,
         "not found by " + who, std::nullopt, std::nullopt},
        {"an array", field("total", "money", true), "[]", std::nullopt, 0.0, true,
         who + " gave an answer for it that could not be read", std::nullopt, std::nullopt},
        {"an unknown certainty", field("total", "money", true),
         R"({"text":"£12.50","page":2,"certainty":"sure"})", std::nullopt, 0.0, true,
         who + " gave an answer for it that could not be read", std::nullopt, std::nullopt},
        {"text that is a number", field("total", "money", true),
         R"({"text":12.5,"page":2,"certainty":"certain"})", std::nullopt, 0.0, true,
         who + " gave an answer for it that could not be read", std::nullopt, std::nullopt},
        {"a hidden value in any case", field("ref", "text", false),
         R"({"text":"pay  [iban REMOVED]","page":2,"certainty":"certain"})", std::nullopt, 0.0,
         false, who + " gave an answer that was hidden from it", std::nullopt, std::nullopt},
        {"not of its type", field("total", "money", true),
         R"({"text":"twelve pounds and fifty pence, which is a long answer for a sum of money","page":2,"certainty":"certain"})",
         std::nullopt, 0.0, true,
         who + " gave \"twelve pounds and fifty pence, which is a long answer for...\", which is "
               "not an amount of money",
         std::nullopt, "twelve pounds and fifty pence, which is a long answer for a sum of money"},
        {"printed only inside a longer number", field("qty", "integer", false),
         R"({"text":"12","page":1,"certainty":"certain"})", "12", 0.3, true,
         "suggested by " + who + ", but not printed in the document", std::nullopt, "12"},
        {"a quantity printed with a comma after it", field("qty", "integer", false),
         R"({"text":"4","page":1,"certainty":"certain"})", "4", 0.8, false,
         "read by " + who + ", certain", 1, "4"},
        {"likely", field("ref", "text", false), R"({"text":"A-77","page":1,"certainty":"likely"})",
         "A-77", 0.72, false, "read by " + who + ", likely", 1, "A-77"},
        {"unsure needs review", field("issued_by", "text", true),
         R"({"text":" Acme\n Ltd ","page":1,"certainty":"unsure"})", "Acme Ltd", 0.48, true,
         "read by " + who + ", unsure", 1, "Acme Ltd"},
        {"a page the document lacks is looked for everywhere", field("date", "date", true),
         R"({"text":"3 March 2012","page":9,"certainty":"certain"})", "2012-03-03", 0.8, false,
         "read by " + who + ", certain", 1, "3 March 2012"},
        {"a page of true names none", field("ref", "text", false),
         R"({"text":"A-77","page":true,"certainty":"certain"})", "A-77", 0.8, false,
         "read by " + who + ", certain", 1, "A-77"},
        {"a huge page names none", field("ref", "text", false),
         R"({"text":"A-77","page":1e300,"certainty":"certain"})", "A-77", 0.8, false,
         "read by " + who + ", certain", 1, "A-77"},
        {"on a page read by OCR, with its sign", field("total", "money", true),
         R"({"text":"£12.50","page":-2,"certainty":"certain"})", "12.50", 0.72, false,
         "read by " + who + ", certain, from a page read by OCR", 2, "£12.50"},
        {"on a page read by OCR, without a sign", field("total", "money", true),
         R"({"text":"12.50","page":2.5,"certainty":"certain"})", "12.50", 0.5, true,
         "read by " + who + ", certain, from a page read by OCR" +
             std::string(UNSIGNED_AMOUNT_NOTE),
         2, "12.50"},
    };
    for (const Case& c : cases) {
        const std::string answer =
            c.member.empty() ? R"({"other": 1})"
                             : R"({"other": 1, ")" + c.field.name + R"(": )" + c.member + "}";
        const FieldResult r = only(answer, doc, {c.field});
        EXPECT_EQ(r.name, c.field.name) << c.what;
        EXPECT_EQ(core::word(r.method), "ai") << c.what;
        EXPECT_EQ(r.value, c.value) << c.what;
        EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.what;
        EXPECT_EQ(r.needs_review, c.needs_review) << c.what;
        EXPECT_EQ(r.rule, c.rule) << c.what;
        EXPECT_EQ(r.page, c.page) << c.what;
        EXPECT_EQ(r.found_text, c.found_text) << c.what;
    }
}

TEST(AiAnswer, TheStatedPageIsLookedAtFirst) {
    const parser::ParsedDocument doc = document({page(1, "Ref A-77"), page(2, "Ref A-77")});
    const std::vector<AiField> ref{{"ref", "text", false, "dmy", ""}};
    EXPECT_EQ(only(R"({"ref":{"text":"A-77","page":2,"certainty":"certain"}})", doc, ref).page, 2);
    EXPECT_EQ(only(R"({"ref":{"text":"A-77","page":0,"certainty":"certain"}})", doc, ref).page, 1);
}

FieldResult value(std::string name, std::optional<std::string> v, double confidence,
                  bool needs_review, std::string rule,
                  store::Method method = store::Method::template_) {
    FieldResult r;
    r.name = std::move(name);
    r.value_type = "text";
    r.value = std::move(v);
    r.confidence = confidence;
    r.needs_review = needs_review;
    r.rule = std::move(rule);
    r.method = method;
    return r;
}

TEST(AiMerge, SixCases) {
    struct Case {
        const char* what;
        FieldResult mine;
        std::optional<FieldResult> theirs;
        FieldResult expected;
    } cases[] = {
        {"no suggestion", value("a", "x", 0.5, true, "t"), std::nullopt,
         value("a", "x", 0.5, true, "t")},
        {"a suggestion without a value", value("a", std::nullopt, 0, true, "t"),
         value("a", std::nullopt, 0, true, "ai", store::Method::ai),
         value("a", std::nullopt, 0, true, "t")},
        {"the template is sure", value("a", "x", 0.9, false, "t"),
         value("a", "y", 0.95, false, "ai", store::Method::ai), value("a", "x", 0.9, false, "t")},
        {"the template found nothing", value("a", std::nullopt, 0, true, "t"),
         value("a", "y", 0.72, false, "ai", store::Method::ai),
         value("a", "y", 0.72, false, "ai", store::Method::ai)},
        {"the same value", value("a", "x", 0.5, true, "t"),
         value("a", "x", 0.8, false, "ai", store::Method::ai),
         value("a", "x", 0.8, false, "t; the AI read the same")},
        {"the same value, both unsure", value("a", "x", 0.5, true, "t"),
         value("a", "x", 0.3, true, "ai", store::Method::ai),
         value("a", "x", 0.5, true, "t; the AI read the same")},
        {"the AI more confident", value("a", "x", 0.5, true, "t"),
         value("a", "y", 0.8, false, "ai", store::Method::ai),
         value("a", "y", 0.8, true, "ai; the template read x", store::Method::ai)},
        {"equally confident", value("a", "x", 0.5, true, "t"),
         value("a", "y", 0.5, true, "ai", store::Method::ai),
         value("a", "x", 0.5, true, "t; the AI read y")},
    };
    for (const Case& c : cases) {
        std::vector<FieldResult> suggestions{
            value("other", "z", 1, false, "ai", store::Method::ai)};
        if (c.theirs)
            suggestions.push_back(*c.theirs);
        const std::vector<FieldResult> merged = merge({c.mine}, suggestions, 0.7);
        ASSERT_EQ(merged.size(), 1u) << c.what;
        EXPECT_EQ(merged[0], c.expected) << c.what;
    }
}

class AiReports : public test::StoreOnEachDatabase {
protected:
    int64_t add_attachment(const std::string& sha) {
        store::Session s = sessions()();
        store::Attachment a = attachment(sha);
        a.status = store::AttachmentStatus::parsed;
        s.insert(a);
        s.commit();
        return a.id;
    }
    void add_extraction(int64_t attachment_id, store::ExtractionStatus status, store::Method method,
                        std::optional<store::AiState> ai_state, bool reviewed = false) {
        store::Session s = sessions()();
        store::Extraction e;
        e.attachment_id = attachment_id;
        e.template_fingerprint = "fp";
        e.method = method;
        e.status = status;
        e.ai_state = ai_state;
        if (reviewed)
            e.reviewed_at = core::TimePoint(std::chrono::seconds(1'800'000'000));
        s.insert(e);
        s.commit();
    }
    void add_request(std::optional<int64_t> attachment_id, int characters, int in, int out) {
        store::Session s = sessions()();
        store::AiRequest r;
        r.attachment_id = attachment_id;
        r.fingerprint = std::string(64, 'f');
        r.model = "claude-opus-5";
        r.outcome = store::AiState::answered;
        r.characters = characters;
        r.input_tokens = in;
        r.output_tokens = out;
        s.insert(r);
        s.commit();
    }
};

TEST_P(AiReports, BacklogCountsWhatWaitsForTheAi) {
    EXPECT_EQ(ai_backlog(sessions()), 0);
    struct Row {
        store::ExtractionStatus status;
        store::Method method;
        std::optional<store::AiState> ai_state;
        bool reviewed;
        bool waits;
    } rows[] = {
        {store::ExtractionStatus::needs_review, store::Method::template_, std::nullopt, false,
         true},
        {store::ExtractionStatus::no_template, store::Method::template_, store::AiState::failed,
         false, true},
        {store::ExtractionStatus::needs_review, store::Method::statement, std::nullopt, false,
         false},
        {store::ExtractionStatus::needs_review, store::Method::template_, std::nullopt, true,
         false},
        {store::ExtractionStatus::needs_review, store::Method::ai, store::AiState::answered, false,
         false},
        {store::ExtractionStatus::no_template, store::Method::template_, store::AiState::too_long,
         false, false},
        {store::ExtractionStatus::extracted, store::Method::template_, std::nullopt, false, false},
        {store::ExtractionStatus::dismissed, store::Method::template_, store::AiState::failed,
         false, false},
    };
    int waiting = 0;
    int n = 0;
    for (const Row& r : rows) {
        add_extraction(add_attachment(std::to_string(++n)), r.status, r.method, r.ai_state,
                       r.reviewed);
        waiting += r.waits;
    }
    EXPECT_EQ(ai_backlog(sessions()), waiting);
}

TEST_P(AiReports, UsageOverEveryRequest) {
    EXPECT_EQ(ai_usage(sessions()), AiUsage{});
    const int64_t one = add_attachment("1");
    const int64_t two = add_attachment("2");
    add_request(one, 1000, 300, 40);
    add_request(one, 1000, 310, 41);
    add_request(two, 2500, 700, 90);
    add_request(std::nullopt, 10, 1, 1);
    EXPECT_EQ(ai_usage(sessions()), (AiUsage{4, 2, 4510, 1311, 172}));
}

INSTANTIATE_TEST_SUITE_P(Databases, AiReports, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::extractor
