// The audit log as the window words it: each action's sentence, what an
// entry is about, and the long day.
#include "app/audit_api.hpp"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using core::json::Json;

// Feeds tables of stored audit data to three wording functions, said(), about() and long_on(), and
// compares whole strings, so punctuation and spacing count as much as the words. The helper here
// makes the entries for the first table with a default time and the actor "sam" throughout. A
// sentence there can therefore differ between rows only through the action and its detail. The
// tables share no state and can be extended a row at a time.
quilden::Entry entry(std::string action, Json detail, std::string subject = "supplier 1") {
    return quilden::Entry{core::TimePoint{}, "sam", std::move(action), std::move(subject),
                          std::move(detail)};
}

TEST(AuditSaid, EachActionInItsSentence) {
    // The expected sentences are built from this same string, so the rows check where it is placed
    // and that it comes through unaltered, not how it was first put together.
    const std::string shown = "sort code 60-16-13, account ending 6819";
    struct Case {
        const char* action;
        Json detail;
        std::string said;
    };
    // Rows that share an action vary one thing at a time. An unknown value is passed on as written
    // ("carrier pigeon", "soon", "maybe"), while known codes become phrases, as "in_person" does.
    // Details {4, 5, 9} read as "3 set(s)": the list is counted, not summed. Missing run counts
    // read as 0, and an empty or absent "by" drops the "allowed by" part whole, comma included. An
    // action without a sentence gives an empty string.
    const Case cases[] = {
        {"supplier added", Json{{"name", "Acme"}, {"domains", {"acme.co.uk", "acme.com"}}},
         "Added Acme, writing from acme.co.uk, acme.com."},
        {"supplier added", Json{{"name", "Acme"}, {"domains", Json::array()}}, "Added Acme."},
        {"domains added", Json{{"domains", {"a.co.uk", "b.co.uk"}}},
         "Now also writes from a.co.uk, b.co.uk."},
        {"supplier renamed", Json{{"from", "Acme"}, {"name", "Acme Ltd"}},
         "Renamed from Acme to Acme Ltd."},
        {"bank details added", Json{{"shown", shown}, {"origin", "invoice"}},
         "Added " + shown + " from an invoice, not yet confirmed."},
        {"bank details added", Json{{"shown", shown}, {"origin", "imported"}},
         "Added " + shown + " from an imported file, not yet confirmed."},
        {"bank details added", Json{{"shown", shown}, {"origin", "typed"}},
         "Added " + shown + ", not yet confirmed."},
        {"bank details verified",
         Json{{"shown", shown}, {"method", "in_person"}, {"on", "2026-03-05"}, {"by", "Sam Lee"}},
         "Trusted " + shown + ", confirmed in person on 5 March 2026, by Sam Lee."},
        {"bank details verified",
         Json{{"shown", shown}, {"method", "carrier pigeon"}, {"on", "soon"}, {"by", "Sam"}},
         "Trusted " + shown + ", confirmed carrier pigeon on soon, by Sam."},
        {"bank details confirmed",
         Json{{"shown", shown}, {"method", "phone"}, {"on", "2026-11-20T10:00:00"}, {"by", "Jo"}},
         "Confirmed " + shown +
             ": confirmed by a phone call to a number already held on 20 November 2026, by Jo. "
             "They wait for a second person to approve them."},
        {"bank details approved", Json{{"shown", shown}, {"confirmed_by", "Jo"}, {"by", "Ann"}},
         "Approved " + shown + " as a second person, after Jo confirmed them. Now trusted."},
        {"approver added", Json{{"name", "Ann"}}, "Added Ann as an approver."},
        {"approver added", Json{{"name", "Cy"}, {"by", "Ann and Jo"}},
         "Added Cy as an approver, allowed by Ann and Jo."},
        {"approver added", Json{{"name", "Cy"}, {"by", ""}}, "Added Cy as an approver."},
        {"approver removed", Json{{"name", "Cy"}, {"by", "Ann"}},
         "Removed Cy as an approver, allowed by Ann."},
        {"approval reset", Json{{"details", {4, 5, 9}}},
         "3 set(s) of bank details that waited on a name nobody had signed in for went back to "
         "not confirmed, to be confirmed again with a sign-in."},
        {"approval turned on", Json::object(),
         "Turned on: newly trusted bank details now wait for a second person to approve them."},
        {"approval turned off", Json{{"by", "Ann and Jo"}}, "Turned off, allowed by Ann and Jo."},
        {"bank details retired", Json{{"shown", shown}, {"reason", "account closed"}},
         "Stopped using " + shown + ": account closed"},
        {"payment run checked", Json{{"file", "run.csv"}, {"rows", 3}, {"stops", 1}, {"checks", 2}},
         "Checked run.csv: 3 payment(s), 1 to stop, 2 to check."},
        {"payment run checked", Json{{"file", "run.csv"}},
         "Checked run.csv: 0 payment(s), 0 to stop, 0 to check."},
        {"check decided", Json{{"decision", "not_paying"}, {"note", "rang them"}},
         "Decided: not being paid, as it looks like fraud. rang them"},
        {"check decided", Json{{"decision", "confirmed"}, {"note", ""}},
         "Decided: confirmed with the supplier on a number already held."},
        {"check decided", Json{{"decision", "maybe"}}, "Decided: maybe."},
        // A detail lacking what the sentence needs leaves that part empty.
        {"supplier renamed", Json::object(), "Renamed from  to ."},
        {"something new", Json{{"name", "x"}}, ""},
    };
    // A failed row does not stop the loop. Its action and detail are printed because several rows
    // have the same action and could not be told apart by that alone.
    for (const Case& c : cases)
        EXPECT_EQ(said(entry(c.action, c.detail)), c.said) << c.action << " " << c.detail.dump();
}

TEST(AuditAbout, SubjectsNamedByWhatTheyAreNow) {
    AuditNames names;
    // Supplier 7 and document 12 have names here, while 8 and 13 are left out on purpose, so that
    // both the found and the not found path are taken.
    names.suppliers = {{7, "Acme Renamed"}};
    names.files = {{12, "invoice 12.pdf"}};
    // Email 3 is known but has an empty subject line, and email 5 is not in the map. Both must
    // read "Email: no subject".
    names.emails = {{3, ""}, {4, "Your bill"}};
    struct Case {
        const char* subject;
        const char* about;
    };
    // A supplier or document that cannot be looked up keeps its subject text. That covers an
    // unknown number, no number at all, "x7", and a run of 23 digits, which is too large for a
    // 64-bit integer and must not end in an exception. For a payment run the number plays no part
    // in the words.
    const Case cases[] = {
        {"payment run 4", "A payment run"},
        {"approval", "Second-person approval"},
        {"supplier 7", "Acme Renamed"},
        {"supplier 8", "supplier 8"},
        {"document 12", "invoice 12.pdf"},
        {"document 13", "document 13"},
        {"email 3", "Email: no subject"},
        {"email 4", "Email: Your bill"},
        {"email 5", "Email: no subject"},
        {"supplier x7", "supplier x7"},
        {"supplier", "supplier"},
        {"supplier 99999999999999999999999", "supplier 99999999999999999999999"},
        {"other 7", "other 7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(about(c.subject, names), c.about) << c.subject;
}

TEST(AuditLongOn, DaysAndWhatIsNotOne) {
    // The month is written out and the leading zero of the day goes: "03-05" becomes "5 March".
    EXPECT_EQ(long_on(Json{{"on", "2026-03-05"}}), "5 March 2026");
    // A time after the day is dropped, here behind a space; the first table has one behind a "T".
    EXPECT_EQ(long_on(Json{{"on", "2026-12-31 23:59:00"}}), "31 December 2026");
    // This has the shape of a date, but February has no 30th day, so the text comes back as it was
    // and is not moved on to March.
    EXPECT_EQ(long_on(Json{{"on", "2026-02-30"}}), "2026-02-30");
    EXPECT_EQ(long_on(Json{{"on", "last week"}}), "last week");
    // A missing day and a null one both give an empty string, so a sentence can be built from
    // either without a check beforehand.
    EXPECT_EQ(long_on(Json::object()), "");
    EXPECT_EQ(long_on(Json{{"on", nullptr}}), "");
}

}  // namespace
}  // namespace corvane::app
