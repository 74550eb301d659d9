/*
 * Pins down the exact text an audit entry is hashed from, then records, edits and deletes entries
 * in a database to see what the check reports. An entry's hash covers the hash of the entry before
 * it, so a change inside the log breaks the chain, but a cut at the end leaves a sound shorter
 * chain. For that case the newest hash, the head, is kept in the keychain, outside the database.
 * The head moves on a commit and after a check without problems, so the order of recording,
 * checking and reading the head matters.
 */
#include "quilden/audit.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "quilden/seal_fixture.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

// The bytes run from 0x00 to 0x1f. They are appended one at a time because the first is zero, and
// a string made from a plain literal would end there. The golden hash, the head name and the
// earlier chain below depend on this key, so another key fails them.
std::string test_key() {
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    return key;
}

// Takes whole seconds; a test that needs a fraction adds it, as the golden one does with 999999us.
core::TimePoint at(int64_t seconds_since_epoch) {
    return core::TimePoint(std::chrono::seconds(seconds_since_epoch));
}

// 2026-03-01 09:08:07 UTC.
constexpr int64_t MARCH_FIRST = 1772356087;

TEST(AuditText, GoldenHashedTextWithAccentsAndBeyondTheBmp) {
    Json detail = Json::object();
    // The name goes in before the domains, so the stored text, which has the domains first, shows
    // the sorting.
    detail["name"] = "Caf\u00e9 \U0001D11E Ltd";
    detail["domains"] = Json::array({"a.example"});
    // Stored with its characters as they are, keys sorted.
    std::string stored = detail_text(detail);
    EXPECT_EQ(stored, "{\"domains\":[\"a.example\"],\"name\":\"Caf\u00e9 \U0001D11E Ltd\"}");
    // Hashed with them escaped, the detail escaped again inside the array,
    // and the fraction of the second dropped.
    std::string text = hashed_text("", at(MARCH_FIRST) + 999999us, "Jos\u00e9", "supplier added",
                                   "supplier 1", stored);
    EXPECT_EQ(text, R"(["","2026-03-01T09:08:07","Jos\u00e9","supplier added","supplier 1",)"
                    R"("{\"domains\":[\"a.example\"],\"name\":\"Caf\u00e9 \ud834\udd1e Ltd\"}"])");
    // Worked out with Python's json and hmac.
    EXPECT_EQ(Seal(test_key()).audit_hash(text),
              "cd3366e9b43926e02ece1e9e121aad989a3a973cf4b4d304fea0b6a8f1f56f36");
}

// The hashed text is written straight out; it must be byte for byte what
// the JSON writer makes of the array of the six fields, or entries written
// before would no longer verify.
TEST(AuditText, ByteForByteTheJsonWritersArray) {
    // Between them these reach the short escapes, other control characters, DEL, which JSON does
    // not require to be escaped, UTF-8 characters of two, three and four bytes, and text that is
    // itself JSON.
    const std::string fields[] = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t \x01\x1f and \x7f",
        "\u00e9\u00a3\u20ac\u2028\u2029\uffff",
        "\U0001D11E\U0001F600\U0010FFFF",
        R"({"a":"b\"c","n":1})",
    };
    // Seven texts against seven give 49 rounds. One text fills the previous hash and the subject,
    // the other the who and the detail, so a field escaped differently from its neighbours shows
    // up.
    for (const std::string& a : fields) {
        for (const std::string& b : fields) {
            Json array = Json::array({a, "2026-03-01T09:08:07", b, "supplier added", a, b});
            EXPECT_EQ(
                hashed_text(a, at(MARCH_FIRST), b, "supplier added", a, b),
                core::json::write(array, {.spaced = false, .ascii = true, .sort_keys = false}))
                << a << " | " << b;
        }
    }
    // The byte 0xff cannot occur in UTF-8. Such text is refused with an exception rather than
    // hashed in some altered form.
    EXPECT_THROW(hashed_text("", at(MARCH_FIRST), "bad \xff", "a", "s", "{}"),
                 std::invalid_argument);
}

TEST(AuditText, DetailMustBeAnObject) {
    // An empty object is valid detail, and a test below records one; an empty array is refused
    // although it holds nothing either.
    EXPECT_EQ(detail_text(Json::object()), "{}");
    EXPECT_THROW(detail_text(Json::array()), std::invalid_argument);
}

TEST(AuditText, HeadNameFollowsTheCheckValue) {
    // The head is looked up in the keychain by this name. If the name for a given key changed, a
    // head saved under the former name would no longer be found, so the exact text is pinned.
    Seal seal(test_key());
    EXPECT_EQ(head_name(seal), "register-audit-head-5eee4a067c1e4547");
}

// ---- the chain in a database ----

class AuditChain : public test::SealTest {
protected:
    // Records `count` entries, each in its own committed unit of work.
    std::vector<store::AuditEntry> record_some(int count) {
        // As each entry has a session of its own, the next one must find its predecessor's hash in
        // the database. The numbering restarts with each call: the first entry is about "supplier
        // 1" with the name "Supplier 0", whatever the log already holds.
        std::vector<store::AuditEntry> out;
        for (int i = 0; i < count; ++i) {
            store::Session session = sessions()();
            Json detail = Json::object();
            detail["name"] = "Supplier " + std::to_string(i);
            detail["domains"] = Json::array({"s" + std::to_string(i) + ".example"});
            out.push_back(record(session, seal, "alice", "supplier added",
                                 "supplier " + std::to_string(i + 1), detail));
            session.commit();
        }
        return out;
    }
    // Gives the problems found, empty for a whole log. The call has an effect too: when it finds
    // no problem it can write the newest hash to the keychain, so where a test calls it decides
    // what head() gives next.
    std::vector<std::string> checked() {
        store::Session session = sessions().reading();
        return check(session, seal);
    }
    // Changes rows without going through record, so the hashes and the head stay as they were.
    // This is how the tests imitate somebody editing the database.
    void run(std::string_view sql, const store::Params& params = {}) {
        store::Session session = sessions()();
        session.execute(sql, params);
        session.commit();
    }
    // Empty when the keychain holds nothing under the name, which is not the same as holding an
    // old hash.
    std::optional<std::string> head() { return keychain->entry(head_name(seal)); }

    Seal seal{test_key()};
};

// The sentences are spelled out so that the tests compare the exact wording. The id is the one in
// the database, not a position in the log.
std::string not_following(int64_t id) {
    return "Entry " + std::to_string(id) +
           " does not follow the one before it: an entry was removed or moved.";
}
std::string changed(int64_t id) {
    return "Entry " + std::to_string(id) + " has been changed since it was written.";
}
const std::string HEAD_MISSING =
    "The log no longer holds the newest entry this computer saw written, so entries were removed "
    "from the end, or the register was put back from an older copy.";

TEST_F(AuditChain, RecordsChainAndReadBack) {
    std::vector<store::AuditEntry> rows = record_some(2);
    EXPECT_EQ(rows[0].previous_hash, "");
    EXPECT_EQ(rows[1].previous_hash, rows[0].hash);
    // The hash can be worked out again from the returned row alone. The row's own time serves as
    // it is, since the hashed text drops the fraction of the second.
    EXPECT_EQ(rows[0].hash, seal.audit_hash(hashed_text("", rows[0].at, "alice", "supplier added",
                                                        "supplier 1", rows[0].detail)));
    EXPECT_EQ(rows[0].detail, "{\"domains\":[\"s0.example\"],\"name\":\"Supplier 0\"}");
    EXPECT_EQ(head(), rows[1].hash);

    store::Session session = sessions().reading();
    std::vector<Entry> read = entries(session);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].subject, "supplier 2");
    EXPECT_EQ(read[1].detail["name"], "Supplier 1");
    // Flooring changes nothing, so the time read back has no fraction.
    EXPECT_EQ(read[1].at, std::chrono::floor<std::chrono::seconds>(read[1].at));
    EXPECT_TRUE(check(session, seal).empty());
}

TEST_F(AuditChain, TwoEntriesInOneUnitAndARollBack) {
    {
        store::Session session = sessions()();
        store::AuditEntry first =
            record(session, seal, "bob", "approval turned on", "approval", Json::object());
        store::AuditEntry second =
            record(session, seal, "bob", "approver added", "approval", Json{{"name", "Carol"}});
        // The first entry is not committed yet, but the second must still chain to it. Looking at
        // committed rows only would give both the same previous hash.
        EXPECT_EQ(second.previous_hash, first.hash);
        EXPECT_FALSE(head());  // nothing before the commit
        session.commit();
        EXPECT_EQ(head(), second.hash);
    }
    std::optional<std::string> before = head();
    {
        store::Session session = sessions()();
        record(session, seal, "bob", "approval turned off", "approval", Json{{"by", "Carol"}});
        session.rollback();
    }
    {
        store::Session session = sessions()();
        record(session, seal, "bob", "approval turned off", "approval", Json{{"by", "Carol"}});
        // Closed without a commit.
    }
    // A head moved to an entry that was then given up would match no row, and the next check would
    // report the newest entry as missing.
    EXPECT_EQ(head(), before);
    EXPECT_TRUE(checked().empty());
}

TEST_F(AuditChain, WhoIsCutAndTheDetailKeptAsItIs) {
    store::Session session = sessions()();
    std::string who(250, 'w');
    store::AuditEntry row = record(session, seal, who, "supplier renamed", "supplier 1",
                                   Json{{"from", "Caf\u00e9"}, {"name", "Caf\u00e9 \U0001D11E"}});
    session.commit();
    // 250 characters go in and 200 are kept. The hash must be made from the cut text: with the
    // full one, the check at the end would call the entry changed.
    EXPECT_EQ(row.who, std::string(200, 'w'));
    std::optional<store::Row> stored =
        sessions().reading().query_one("SELECT {detail} FROM {audit_log}");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get<std::string>(0),
              "{\"from\":\"Caf\u00e9\",\"name\":\"Caf\u00e9 \U0001D11E\"}");
    EXPECT_TRUE(checked().empty());
}

TEST_F(AuditChain, AnEmptyLogChecksWholeAndWritesNoHead) {
    // There is no newest hash to save, so even a check without problems must leave the keychain
    // alone.
    EXPECT_TRUE(checked().empty());
    EXPECT_EQ(puts(), 0);
}

TEST_F(AuditChain, EachEditedFieldShowsAsThatEntryChanged) {
    // Three entries put the edited one in the middle. Entry 3 points at the hash stored in entry
    // 2, and the edits leave that column alone, so one problem is expected: changed(2), without
    // not_following(3).
    record_some(3);
    struct Case {
        // Spliced into the SQL text, as a ? can stand for a value but not for a column name.
        const char* column;
        store::Value value;
    };
    const Case cases[] = {
        {"at", store::Value{core::TimePoint(std::chrono::seconds(MARCH_FIRST))}},
        {"who", store::Value{std::string("mallory")}},
        {"action", store::Value{std::string("domains added")}},
        {"subject", store::Value{std::string("supplier 9")}},
        {"detail",
         store::Value{std::string("{\"domains\":[\"evil.example\"],\"name\":\"Supplier 1\"}")}},
        // Not a time at all, as an editor of the file might leave it.
        {"at", store::Value{std::string("yesterday")}},
    };
    for (const Case& c : cases) {
        // Kept so that the row can be put back after the check. Otherwise the edits would pile up,
        // and a later column could pass just because an earlier one was still wrong.
        std::optional<store::Row> saved = sessions().reading().query_one(
            std::string("SELECT {") + c.column + "} FROM {audit_log} WHERE {id} = 2");
        ASSERT_TRUE(saved);
        run(std::string("UPDATE {audit_log} SET {") + c.column + "} = ? WHERE {id} = 2", {c.value});
        EXPECT_EQ(checked(), std::vector<std::string>{changed(2)}) << c.column;
        run(std::string("UPDATE {audit_log} SET {") + c.column + "} = ? WHERE {id} = 2",
            {saved->values[0]});
        EXPECT_TRUE(checked().empty()) << c.column;
    }
}

TEST_F(AuditChain, RemovedAndMovedEntries) {
    std::vector<store::AuditEntry> rows = record_some(4);
    // A middle entry removed: the next one no longer follows, though every
    // remaining entry's own hash holds.
    run("DELETE FROM {audit_log} WHERE {id} = 2");
    // Entry 3 names the hash of entry 2 but now comes after entry 1. Entry 4 still follows entry
    // 3, so the break is reported once.
    EXPECT_EQ(checked(), std::vector<std::string>{not_following(3)});
    // The first entry pointing anywhere but at nothing.
    run("DELETE FROM {audit_log} WHERE {id} = 1");
    // Entry 3 is now the first, and a first entry must have an empty previous hash.
    EXPECT_EQ(checked(), std::vector<std::string>{not_following(3)});
    // A fresh log whose first entry claims a predecessor.
    run("DELETE FROM {audit_log}");
    keychain->remove_entry(head_name(seal));
    record_some(1);
    run("UPDATE {audit_log} SET {previous_hash} = ?", {store::Value{std::string(64, '0')}});
    // Ids are not used again after a delete, so the new row is 5, after 1 to 4. The previous hash
    // is also one of the hashed fields, so altering it gives two problems: the link is wrong and
    // the entry's own hash no longer fits.
    EXPECT_EQ(checked(), (std::vector<std::string>{not_following(5), changed(5)}));
}

TEST_F(AuditChain, CuttingTheTailIsCaughtByTheHead) {
    std::vector<store::AuditEntry> rows = record_some(4);
    run("DELETE FROM {audit_log} WHERE {id} >= 3");
    // Entries 1 and 2 still form a sound chain, so the loss shows only because the head, the hash
    // of the deleted entry 4, matches no row.
    EXPECT_EQ(checked(), std::vector<std::string>{HEAD_MISSING});
    EXPECT_EQ(head(), rows[3].hash);  // not moved by a check with problems
    // A new entry on this computer chains to what is left and the head
    // follows it.
    std::vector<store::AuditEntry> again = record_some(1);
    EXPECT_EQ(again[0].previous_hash, rows[1].hash);
    EXPECT_EQ(head(), again[0].hash);
    EXPECT_TRUE(checked().empty());
}

TEST_F(AuditChain, AWholeCheckBringsAnOlderHeadUpToDate) {
    std::vector<store::AuditEntry> rows = record_some(3);
    // As if another computer sharing the register added the last two.
    keychain->set_entry(head_name(seal), rows[0].hash);
    // An older head is no problem while its entry is still in the log; here it names entry 1 of 3.
    // The check then moves it on to entry 3, so that a later cut of entries 2 and 3 would be
    // noticed.
    EXPECT_TRUE(checked().empty());
    EXPECT_EQ(head(), rows[2].hash);
}

// A chain written by an earlier build of the program, its hashes as that
// build made them, over text that needs every kind of escape: it still
// verifies whole, and a changed entry is still found.
TEST_F(AuditChain, AChainWrittenEarlierStillVerifies) {
    struct Written {
        int64_t at;
        const char* who;
        const char* action;
        const char* subject;
        const char* detail;
        const char* hash;
    };
    // In the third detail the note stands before the decision, against the sorted order of new
    // entries. The check must therefore hash the stored text as it is: parsing and writing it
    // again would swap the two and give another hash.
    const Written written[] = {
        {MARCH_FIRST, "alice", "supplier added", "supplier 1",
         R"({"domains":["a.example"],"name":"Acme \"Quotes\" \\ Ltd"})",
         "da6814a905b1d8ae5f9303660866e4f5c011123db8f728c40cd7b9d218f615fa"},
        {MARCH_FIRST + 61, "Jos\u00e9 \U0001F600", "details added", "supplier 1",
         "{\"name\":\"tab\\there, line\\nbreak, \\u0001 and \u007f and \u00a3\"}",
         "ac9a3f7f8fe5a060a1271752d312e17ed595776ed1f2cc2e86c75c15434611a9"},
        {MARCH_FIRST + 3600, "b\u00f6b/\\\"\x1f", "check decided", "document 12",
         "{\"note\":\"\u20ac 12 \U0001D11E \u2028\",\"decision\":\"confirmed\"}",
         "ba0287f6b5f8bfecfbee89578bb2fdc52d975cf04d2b37088446d56be842230a"},
    };
    std::string previous;
    {
        // Inserted directly, since record would work out the hashes itself and these must be
        // stored as given. The loop only supplies the links, with previous carrying each hash to
        // the next row.
        store::Session session = sessions()();
        for (const Written& w : written) {
            store::AuditEntry entry;
            entry.at = at(w.at);
            entry.who = w.who;
            entry.action = w.action;
            entry.subject = w.subject;
            entry.detail = w.detail;
            entry.previous_hash = previous;
            entry.hash = w.hash;
            session.insert(entry);
            previous = entry.hash;
        }
        session.commit();
    }
    EXPECT_TRUE(checked().empty());
    // The rows bypassed record, so it is the check just made that saves the head. After the loop,
    // previous holds the third hash.
    EXPECT_EQ(head(), previous);
    {
        store::Session session = sessions().reading();
        Reading reading = read_and_check(session, seal);
        EXPECT_TRUE(reading.problems.empty());
        ASSERT_EQ(reading.entries.size(), 3u);
        EXPECT_EQ(reading.entries[2].detail["decision"], "confirmed");
    }
    run("UPDATE {audit_log} SET {who} = ? WHERE {id} = 2", {store::Value{std::string("Jose")}});
    EXPECT_EQ(checked(), std::vector<std::string>{changed(2)});
}

TEST_F(AuditChain, AnUnreachableKeychainNeverStopsTheChange) {
    keychain->set_unreachable("no Secret Service");
    // The head cannot be saved here, yet recording must not throw and the commits must stand.
    std::vector<store::AuditEntry> rows = record_some(2);
    {
        store::Session session = sessions().reading();
        EXPECT_EQ(session.all<store::AuditEntry>().size(), 2u);
    }
    // Only a head can show that the last entry was cut, and none can be read now, so the check has
    // to pass rather than fail on the keychain.
    run("DELETE FROM {audit_log} WHERE {id} = 2");
    EXPECT_TRUE(checked().empty());  // no head to compare
    keychain->set_unreachable(std::nullopt);
    // Heads missed while the keychain was out of reach are not written by themselves once it
    // answers again.
    EXPECT_FALSE(head());
}

}  // namespace
}  // namespace corvane::quilden
