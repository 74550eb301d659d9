/*
 * Checks the settings file from text to AppConfig and back. Reading goes through config::load for
 * files or config::from_dict for parsed TOML, refuses the first broken rule in a fixed order with
 * an exact sentence, and writing always gives one fixed form. That form must read back to an equal
 * AppConfig and save again to the same bytes. Later tests call the checks of a single inbox,
 * watched folder, sender and database URL directly, then the list operations that use them. The
 * sentences are compared as text, so changing a message means changing it here.
 */
#include "core/config.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/files.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The exact bytes written for the defaults. The two empty lists stand before the first section
// because in TOML a key after a section header belongs to that section. Settings that are left out
// at their defaults, such as max_requests, encryption and ca_file, do not appear here.
const char* const DEFAULT_FILE =
    "# Veltrane settings.\n"
    "# Passwords are kept in the system keychain, never in this file.\n"
    "inboxes = []\n"
    "watch_folders = []\n"
    "\n[limits]\n"
    "max_attachment_mb = 25\n"
    "max_message_mb = 100\n"
    "max_pages = 300\n"
    "parse_timeout_seconds = 60\n"
    "parse_memory_mb = 1536\n"
    "\n[ocr]\n"
    "enabled = true\n"
    "tesseract_path = \"\"\n"
    "language = \"eng\"\n"
    "\n[extraction]\n"
    "review_below = 0.7\n"
    "\n[ai]\n"
    "enabled = false\n"
    "model = \"claude-opus-5\"\n"
    "max_characters = 100000\n"
    "\n[updates]\n"
    "enabled = false\n"
    "latest_seen = \"\"\n"
    "last_checked = \"\"\n"
    "\n[google]\n"
    "client_file = \"\"\n"
    "transactions_sheet = \"\"\n"
    "append_after_run = false\n"
    "\n[schedule]\n"
    "every_minutes = 60\n"
    "while_open = false\n"
    "\n[appearance]\n"
    "theme = \"system\"\n"
    "\n[database]\n"
    "url = \"\"\n";

// Goes straight to from_dict without a file, so the path prefix and the file checks of
// config::load play no part in the tests that use it.
AppConfig parse(const std::string& text) {
    return config::from_dict(toml::parse(text));
}

// One pass through reader and writer, giving the fixed form of a text written by a person.
std::string write_back(const std::string& text) {
    return config::dumps(parse(text));
}

// An inbox that passes validate_inbox, with just a name, host and username set. Tests change one
// thing in it, so a refusal can be put down to that change.
InboxConfig good_inbox(const std::string& name = "main") {
    InboxConfig inbox;
    inbox.name = name;
    inbox.host = "imap.example.com";
    inbox.username = "me@example.com";
    return inbox;
}

// ---- The file as written ---------------------------------------------------

class ConfigFile : public test::TempHome {
protected:
    // The folder "home" does not exist at first. Tests that write the file by hand create it, and
    // one test relies on config::save to do so.
    fs::path path() const { return temp() / "home" / "config.toml"; }
};

TEST_F(ConfigFile, MissingAndEmptyFilesGiveTheDefaults) {
    // A missing file is not an error, and loading must not create one.
    EXPECT_EQ(config::load(path()), AppConfig{});
    EXPECT_FALSE(fs::exists(path()));  // nothing is written

    fs::create_directories(path().parent_path());
    std::ofstream(path()) << "";
    EXPECT_EQ(config::load(path()), AppConfig{});
}

TEST_F(ConfigFile, DefaultsSaveLoadAndSaveAgainToTheSameBytes) {
    config::save(AppConfig{}, path());  // makes the missing folder too
    const std::string first = read_file(path());
    EXPECT_EQ(first, DEFAULT_FILE);
    // Pins the number of lines as well, so that an edit to both the writer and the expected text
    // still has to be deliberate.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 44);

    const AppConfig again = config::load(path());
    EXPECT_EQ(again, AppConfig{});
    // Saving what was loaded must change nothing, otherwise the file would differ after each run
    // without any change of settings.
    config::save(again, path());
    EXPECT_EQ(read_file(path()), first);
}

// Uses values away from the defaults, because a setting that the writer dropped would come back as
// its default and go unnoticed. The second inbox keeps the defaults to show how those are written.
TEST_F(ConfigFile, EverySettingSurvivesARoundTrip) {
    AppConfig c;
    InboxConfig inbox = good_inbox();
    inbox.port = 143;
    inbox.security = Security::starttls;
    inbox.mark_as = MarkAs::keyword;
    inbox.mark_name = "$Invoices";
    inbox.auth = Auth::microsoft;
    // The quotation marks make the writer escape text; in the file they appear as \".
    inbox.folder = "INBOX/Invoices \"2026\"";
    inbox.filters.senders = {"billing@supplier.co.uk", "@example.com"};
    inbox.filters.subject_contains = {"Invoice", "Rechnung für"};
    inbox.filters.since = year{2026} / 1 / 1;
    inbox.filters.before = year{2026} / 12 / 31;
    c.upsert_inbox(inbox);
    c.upsert_inbox(good_inbox("second"));
    // The blanks around the path are kept on purpose, since they can be part of a real folder
    // name. The expected text below has them too.
    c.upsert_watch_folder(WatchFolder{"scans", "  /home/me/Scans ", true});
    // Several numbers here sit on the edge of their range: 1 page, 5 seconds and 256 MB are the
    // lowest allowed. The same goes for the review mark of 1.0, the 1000 characters and the 1440
    // minutes below.
    c.limits = Limits{12.5, 0.001, 1, 5, 256};
    c.ocr = OcrConfig{false, "/opt/tesseract", "eng+fra"};
    c.extraction.review_below = 1.0;
    c.ai = AiConfig{true, "claude-haiku-9.1", 1000, 60};
    c.updates = UpdatesConfig{true, "0.5.0", "2026-11-02"};
    c.google = GoogleConfig{"/home/me/client.json", "1AbC_dEf-123456", true};
    c.schedule = ScheduleConfig{1440, true};
    c.appearance.theme = Theme::dark;
    c.database = DatabaseConfig{"postgresql://books@db.example.com:5432/books",
                                Encryption::certificate, "/etc/ssl/db.pem"};

    config::save(c, path());
    const std::string first = read_file(path());
    const AppConfig loaded = config::load(path());
    // Compares whole settings, so a field that is read into the wrong place or lost fails here
    // even if the written text looks right.
    EXPECT_EQ(loaded, c);
    config::save(loaded, path());
    EXPECT_EQ(read_file(path()), first);

    // The inbox and watched folder tables, after [database], in the fixed form.
    const std::string tail = first.substr(first.find("\n[database]"));
    // The first inbox has dates and the second has none. Dates that are not set are left out
    // because TOML has no null, while empty lists are written as []. An inbox shows its port,
    // security and marks even at their defaults.
    EXPECT_EQ(tail,
              "\n[database]\n"
              "url = \"postgresql://books@db.example.com:5432/books\"\n"
              "encryption = \"certificate\"\n"
              "ca_file = \"/etc/ssl/db.pem\"\n"
              "\n[[inboxes]]\n"
              "name = \"main\"\n"
              "host = \"imap.example.com\"\n"
              "port = 143\n"
              "security = \"starttls\"\n"
              "username = \"me@example.com\"\n"
              "auth = \"microsoft\"\n"
              "folder = \"INBOX/Invoices \\\"2026\\\"\"\n"
              "mark_as = \"keyword\"\n"
              "mark_name = \"$Invoices\"\n"
              "\n[inboxes.filters]\n"
              "senders = [\"billing@supplier.co.uk\", \"@example.com\"]\n"
              "subject_contains = [\"Invoice\", \"Rechnung für\"]\n"
              "since = 2026-01-01\n"
              "before = 2026-12-31\n"
              "\n[[inboxes]]\n"
              "name = \"second\"\n"
              "host = \"imap.example.com\"\n"
              "port = 993\n"
              "security = \"tls\"\n"
              "username = \"me@example.com\"\n"
              "auth = \"password\"\n"
              "folder = \"INBOX\"\n"
              "mark_as = \"none\"\n"
              "mark_name = \"BrimtolExtracted\"\n"
              "\n[inboxes.filters]\n"
              "senders = []\n"
              "subject_contains = []\n"
              "\n[[watch_folders]]\n"
              "name = \"scans\"\n"
              "path = \"  /home/me/Scans \"\n"
              "recursive = true\n");
    // With inboxes present the empty list must be gone: TOML does not allow the same key both as a
    // plain array and as [[inboxes]] tables.
    EXPECT_EQ(first.find("inboxes = []"), std::string::npos);
}

TEST_F(ConfigFile, SavedFileIsOwnerOnly) {
    config::save(AppConfig{}, path());
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type. 0600 leaves reading and
    // writing to the owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Watches the folder with inotify to see which files are created during a save. The folder has to
// exist before the watch can be added, so it is made here and not left to save.
TEST_F(ConfigFile, SaveWritesThroughADotConfigTemporaryFile) {
    fs::create_directories(path().parent_path());
    // Non-blocking, so that a save which creates nothing makes the read below fail at once and not
    // hang the test.
    FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), path().parent_path().c_str(), IN_CREATE), 0);
    config::save(AppConfig{}, path());

    std::vector<std::string> created;
    // The kernel writes inotify_event records into this buffer and they are read in place, so it
    // needs their alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    // Records vary in length: a fixed header followed by len bytes of name and padding. Each step
    // therefore adds both. If the read failed, n is -1 and the loop does not run.
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len)
            created.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // One creation is expected, the temporary file. The settings file itself arrives by a rename,
    // which inotify reports as a move and not as a creation.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].starts_with(".config-")) << created[0];
    EXPECT_TRUE(created[0].ends_with(".tmp")) << created[0];
    // There has to be something between ".config-" and ".tmp"; a bare fixed name would be shared
    // by two saves at the same time.
    EXPECT_GT(created[0].size(), std::string(".config-.tmp").size()) << created[0];
}

TEST_F(ConfigFile, FailedMoveLeavesTheOldFileAndNoTemporaryFile) {
    // A folder holding a file cannot be replaced by a rename.
    fs::create_directories(path());
    std::ofstream(path() / "keep") << "old";
    // A failed save reports the system's error and not a ConfigError, which is kept for bad
    // settings.
    EXPECT_THROW(config::save(AppConfig{}, path()), std::system_error);
    EXPECT_EQ(read_file(path() / "keep"), "old");
    // Nothing but the blocked folder may remain, so the temporary file has to be removed on the
    // way out of the failure.
    for (const auto& entry : fs::directory_iterator(path().parent_path()))
        EXPECT_EQ(entry.path(), path()) << "left behind: " << entry.path();
}

// Goes through broken TOML, invalid UTF-8, a folder and a device in the file's place. All of them
// must name the file by its full path and say why it could not be read.
TEST_F(ConfigFile, UnreadableFiles) {
    fs::create_directories(path().parent_path());
    // The start that all the sentences share.
    const std::string where = fs::absolute(path()).string() + " could not be read as settings: ";
    std::ofstream(path()) << "[limits\n";
    // Checks the start and the position but not the words between them, which come from the TOML
    // parser.
    try {
        config::load(path());
        ADD_FAILURE() << "not refused";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("(at line 1, column"), std::string::npos) << e.what();
    }
    std::ofstream(path()) << "a = \"\xff\"\n";
    EXPECT_SENTENCE(ConfigError, config::load(path()),
                    where + "Encountered invalid utf-8 sequence (at line 1, column 5)");

    // Whatever stands in the file's place is named, never the system's error.
    fs::remove(path());
    // The file has to be removed first, because a folder cannot be created where a file stands.
    fs::create_directories(path());
    EXPECT_SENTENCE(ConfigError, config::load(path()), where + "it is a folder.");
    fs::remove(path());
    // The link is followed, so what counts is the device behind it. Read like a file, /dev/null
    // would give no text and pass for an empty settings file, which means the defaults.
    fs::create_symlink("/dev/null", path());
    EXPECT_SENTENCE(ConfigError, config::load(path()), where + "it is not a regular file.");
}

TEST_F(ConfigFile, PersonWrittenFormsAreWrittenBackInTheFixedForm) {
    fs::create_directories(path().parent_path());
    // A file as some editors leave it: a byte order mark, CRLF line ends, a comment, and inline
    // tables where the writer uses sections.
    std::ofstream(path(), std::ios::binary)
        << "\xef\xbb\xbf# mine\r\nappearance = { theme = \"light\" }\r\n"
           "inboxes = [{ name = \"a\", host = \"h.example\", username = \"u\" }]\r\n";
    AppConfig c = config::load(path());
    EXPECT_EQ(c.appearance.theme, Theme::light);
    ASSERT_EQ(c.inboxes.size(), 1u);
    // Saving rewrites the whole file from the settings, so comments and layout written by a person
    // do not survive. The checks below state this as expected behaviour.
    config::save(c, path());
    const std::string text = read_file(path());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("# mine"), std::string::npos);
    EXPECT_NE(text.find("\n[appearance]\ntheme = \"light\"\n"), std::string::npos);
}

// ---- Reading: what is accepted and how it is written back ------------------

TEST(ConfigRead, OnlyAnAiTableGivesDefaultsElsewhere) {
    // Starts from the defaults and changes one value, so the comparison also covers all the
    // sections that are missing from the text.
    AppConfig expected;
    expected.ai.enabled = true;
    EXPECT_EQ(parse("[ai]\nenabled = true\n"), expected);
}

TEST(ConfigRead, ValuesAreReadAndWrittenBack) {
    // Most text values are trimmed, but subject filters keep their blanks because these take part
    // in the match. TLS, Seen and Microsoft are accepted in any case, and senders are lower-cased.
    // Week dates follow ISO 8601: week 1 of 2026 starts on Monday 29 December 2025, so week 5
    // starts on 26 January and its third day is the 28th. Without a day the Monday is meant, so
    // 2020W53 is 28 December 2020.
    struct Case {
        const char* file;
        const char* line;  // expected in the written file
    } cases[] = {
        // Sizes: whole ones as whole numbers, fractions unchanged.
        {"[limits]\nmax_attachment_mb = 25.0", "\nmax_attachment_mb = 25\n"},
        {"[limits]\nmax_attachment_mb = 12.5", "\nmax_attachment_mb = 12.5\n"},
        {"[limits]\nmax_message_mb = 7", "\nmax_message_mb = 7\n"},
        // A size past 64 bits stays a fraction, which a reader can take back.
        {"[limits]\nmax_message_mb = 1e300", "\nmax_message_mb = 1e+300\n"},
        {"[extraction]\nreview_below = 1", "\nreview_below = 1.0\n"},
        {"[ai]\nmax_requests = 60", "\nmax_requests = 60\n"},
        {"[ai]\nmodel = \"  claude-x.1  \"", "\nmodel = \"claude-x.1\"\n"},
        {"[ocr]\nlanguage = \" eng+deu_frak \"", "\nlanguage = \"eng+deu_frak\"\n"},
        {"[google]\ntransactions_sheet = \" abcdefghij \"",
         "\ntransactions_sheet = \"abcdefghij\"\n"},
        {"[database]\nurl = \" mysql://bob@[::1]:3306/books \"",
         "\nurl = \"mysql://bob@[::1]:3306/books\"\n"},
        {"[database]\nurl = \"sqlite:///var/books.db\"\nencryption = \"off\"",
         "\nencryption = \"off\"\n"},
        {"[[inboxes]]\nname = \"m\"\nhost = \" h.example \"\nusername = \"u\"\nsecurity = \"TLS\"\n"
         "mark_as = \"Seen\"\nauth = \"Microsoft\"",
         "\nhost = \"h.example\"\nport = 993\nsecurity = \"tls\"\nusername = \"u\"\n"
         "auth = \"microsoft\"\nfolder = \"INBOX\"\nmark_as = \"seen\"\n"},
        {"[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
         "[inboxes.filters]\nsenders = [\" Billing@Example.COM \"]\nsubject_contains = [\" Inv \"]",
         "\nsenders = [\"billing@example.com\"]\nsubject_contains = [\" Inv \"]\n"},
        // Dates as text or as TOML dates read the same and are written as dates.
        {"[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
         "[inboxes.filters]\nsince = \"2026-01-01\"\nbefore = 2026-02-01",
         "\nsince = 2026-01-01\nbefore = 2026-02-01\n"},
        {"[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
         "[inboxes.filters]\nsince = \"20260105\"\nbefore = \"2026-W05-3\"",
         "\nsince = 2026-01-05\nbefore = 2026-01-28\n"},
        {"[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
         "[inboxes.filters]\nsince = \"2020W53\"\nbefore = \"2021-W01-7\"",
         "\nsince = 2020-12-28\nbefore = 2021-01-10\n"},
        {"[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
         "[inboxes.filters]\nsince = \"  \"",
         "\nsubject_contains = []\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text;
        // ASSERT stops at a text that is refused, since the checks below would then look at an
        // empty string.
        ASSERT_NO_THROW(text = write_back(c.file));
        // Each expected line starts and ends with a line break, so it matches whole lines and not
        // part of a longer one.
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // Whatever the writer changed in the form, reading its text must give the same settings as
        // reading the original.
        EXPECT_EQ(parse(text), parse(c.file));
    }
    // Left out when at their defaults.
    EXPECT_EQ(write_back("[ai]\nmax_requests = 50").find("max_requests"), std::string::npos);
    // full is the default encryption and 50 the default for max_requests, so writing either would
    // add a line that says nothing.
    EXPECT_EQ(write_back("[database]\nencryption = \"full\"").find("encryption"),
              std::string::npos);
    // An empty date string counts as not set.
    EXPECT_EQ(write_back("[[inboxes]]\nname = \"m\"\nhost = \"h.example\"\nusername = \"u\"\n"
                         "[inboxes.filters]\nsince = \"\"")
                  .find("since"),
              std::string::npos);
}

// A megabyte is 1,048,576 bytes and fractions of a byte are cut off: 0.001 MB is 1048.576 and
// gives 1048. Sizes too large for 64 bits stop at the largest int64_t, because converting such a
// double directly is undefined in C++.
TEST(ConfigRead, SizesInBytes) {
    AppConfig c = parse("[limits]\nmax_attachment_mb = 0.001\nmax_message_mb = 1e300");
    EXPECT_EQ(c.limits.max_attachment_bytes(), 1048);
    EXPECT_EQ(c.limits.max_message_bytes(), std::numeric_limits<int64_t>::max());
    // The largest whole number TOML holds: accepted, saturated, and written
    // back in a form that reads again.
    c = parse("[limits]\nmax_attachment_mb = 9223372036854775807");
    // That many megabytes is about a million times more than 64 bits can count in bytes.
    EXPECT_EQ(c.limits.max_attachment_bytes(), std::numeric_limits<int64_t>::max());
    const std::string text = config::dumps(c);
    // As a double the number rounds up to 2 to the power 63, one more than a TOML integer can
    // hold. It is therefore written with an exponent, which TOML reads as a fraction.
    EXPECT_NE(text.find("\nmax_attachment_mb = 9.223372036854776e+18\n"), std::string::npos);
    EXPECT_EQ(parse(text), c);
    // 25 times 1,048,576.
    EXPECT_EQ(Limits{}.max_attachment_bytes(), 26214400);
    EXPECT_EQ((Limits{0.5, 100}.max_attachment_bytes()), 524288);
    // The reader refuses a negative size, but Limits can also be filled in code. A result of 0
    // keeps a negative byte count from reaching a comparison.
    EXPECT_EQ((Limits{-1, 100}.max_attachment_bytes()), 0);
}

// ---- Reading: refusals, in the order they are checked --------------------------

TEST(ConfigRead, Refusals) {
    // The end of the credential sentence; the cases put the offending key in front. The value is
    // not repeated, so a secret does not end up in a message or a log.
    const std::string cred =
        " looks like a credential. Credentials are kept in the system keychain, not the settings "
        "file. Remove it and run 'corvane setup' to store it safely.";
    // A complete entry that the cases extend. A line added to it lands in the same inbox, and
    // [inboxes.filters] after it belongs to that inbox too.
    const std::string inbox =
        "[[inboxes]]\nname = \"main\"\nhost = \"h.example\"\nusername = \"u\"\n";
    // Many files here break two rules so that the sentence shows which is checked first.
    // Credentials come before unknown settings, then inboxes, watched folders and the sections.
    // Within a section the types are read before the ranges: max_attachment_mb = 0 with max_pages
    // = 1.5 reports max_pages, while two zeros report the sizes. An entry is called by its name
    // once that is known to be text, and "an inbox" or "a watched folder" otherwise.
    struct Case {
        std::string file;
        std::string sentence;
    } cases[] = {
        // Credentials come first, at any depth, the first in the file reported.
        {"Password = 1\nzzz = 2", "'Password'" + cred},
        {"[ai]\napi_key = \"x\"", "'api_key'" + cred},
        {"[[inboxes]]\nimap_password = \"x\"", "'imap_password'" + cred},
        {"[google]\nClient-Secret = 1", "'Client-Secret'" + cred},
        {"[ocr]\npass_through = 1", "'pass_through'" + cred},
        {inbox + "[inboxes.filters]\nx = [{ token = 1 }]", "'token'" + cred},
        {"[zeta]\ntoken = 1\n[alpha]\nsecret = 1", "'token'" + cred},
        {"b = { credentials = 1 }\na = { apikey = 1 }", "'credentials'" + cred},
        // Not credential-like: refused as unknown settings instead.
        {"passwords = 1\nbypass = 2\ntokens = 3",
         "the settings file: unknown setting 'bypass', 'passwords', 'tokens'. Known settings: ai, "
         "appearance, database, extraction, google, inboxes, limits, ocr, schedule, updates, "
         "watch_folders."},
        {"inboxes = 1", "'inboxes' must be a list of [[inboxes]] sections."},
        {"inboxes = [{ name = \"a\", host = \"h.x\", username = \"u\" }, 1]",
         "'inboxes' must be a list of [[inboxes]] sections."},
        // An inbox entry.
        {"[[inboxes]]\nname = \"main\"\ncolour = 1\nport = \"x\"",
         "inbox 'main': unknown setting 'colour'. Known settings: auth, filters, folder, host, "
         "mark_as, mark_name, name, port, security, username."},
        {"[[inboxes]]\nname = 7\nshade = 1",
         "an inbox: unknown setting 'shade'. Known settings: auth, filters, folder, host, mark_as, "
         "mark_name, name, port, security, username."},
        {"[[inboxes]]\nfilters = 1", "'filters' must be a section of settings."},
        {"[[inboxes]]\nname = \"main\"\n[inboxes.filters]\nfrom = 1\nto = 2",
         "inbox 'main' filters: unknown setting 'from', 'to'. Known settings: before, senders, "
         "since, subject_contains."},
        {"[[inboxes]]\nhost = \"h\"", "an inbox: 'name' is missing."},
        {"[[inboxes]]\nname = 1", "an inbox: 'name' must be text."},
        {"[[inboxes]]\nname = \"main\"\nusername = \"u\"", "inbox 'main': 'host' is missing."},
        {"[[inboxes]]\nname = \"main\"\nhost = \"h\"", "inbox 'main': 'username' is missing."},
        {inbox + "port = 993.0", "inbox 'main': 'port' must be a whole number."},
        {inbox + "port = true", "inbox 'main': 'port' must be a whole number."},
        {inbox + "port = 99999999999", "inbox 'main': the port must be between 1 and 65535."},
        {inbox + "security = 1", "inbox 'main': 'security' must be text."},
        {inbox + "[inboxes.filters]\nsenders = \"a@b.c\"",
         "inbox 'main': 'senders' must be a list of text values."},
        {inbox + "[inboxes.filters]\nsenders = [\"a@b.c\", 1]",
         "inbox 'main': 'senders' must be a list of text values."},
        {inbox + "[inboxes.filters]\nsince = 2026-01-01T10:00:00",
         "inbox 'main': 'since' must be a date written as YYYY-MM-DD."},
        {inbox + "[inboxes.filters]\nbefore = 10:00:00",
         "inbox 'main': 'before' must be a date written as YYYY-MM-DD."},
        {inbox + "[inboxes.filters]\nsince = \"2026-02-30\"",
         "inbox 'main': 'since' must be a date written as YYYY-MM-DD."},
        {inbox + "[inboxes.filters]\nsince = \"2025-W53\"",
         "inbox 'main': 'since' must be a date written as YYYY-MM-DD."},
        {inbox + "[inboxes.filters]\nsince = 0000-01-01",
         "inbox 'main': 'since' must be a date written as YYYY-MM-DD."},
        {inbox + "[inboxes.filters]\nsince = 5",
         "inbox 'main': 'since' must be a date written as YYYY-MM-DD."},
        {inbox + "auth = \"token\"", "inbox 'main': auth must be 'password' or 'microsoft'."},
        {inbox + "mark_as = \"delete\"",
         "inbox 'main': mark_as must be one of none, flagged, seen, keyword, label."},
        // The first rule broken is reported, a word of a closed set among them.
        {"[[inboxes]]\nname = \"main\"\nhost = \"h.example\"\nusername = \"\"\nauth = \"x\"",
         "inbox 'main': a username is needed."},
        {"[[inboxes]]\nname = \"main\"\nhost = \"h/x\"\nusername = \"u\"\nsecurity = \"none\"",
         "inbox 'main': the IMAP server should be a host name such as imap.example.com."},
        {inbox + "security = \"none\"",
         "inbox 'main': security must be 'tls' or 'starttls'. Unencrypted IMAP is not supported."},
        {inbox + "[inboxes.filters]\nsince = 2026-02-01\nbefore = 2026-02-01",
         "inbox 'main': 'since' must be earlier than 'before'."},
        // Repeated names: inboxes by the first repeat in list order...
        {inbox + inbox, "Two inboxes are called 'main'. Each needs its own name."},
        {"inboxes = [{name=\"b\",host=\"h\",username=\"u\"},{name=\"b\",host=\"h\",username=\"u\"},"
         "{name=\"a\",host=\"h\",username=\"u\"},{name=\"a\",host=\"h\",username=\"u\"}]",
         "Two inboxes are called 'b'. Each needs its own name."},
        // ...watched folders by the repeated name that sorts first.
        {"watch_folders = [{name=\"b\",path=\"p\"},{name=\"b\",path=\"p\"},{name=\"a\",path=\"p\"},"
         "{name=\"a\",path=\"p\"}]",
         "Two watched folders are called 'a'. Each needs its own name."},
        {"watch_folders = {}", "'watch_folders' must be a list of [[watch_folders]] sections."},
        {"[[watch_folders]]\nname = \"w\"\nhidden = 1",
         "watched folder 'w': unknown setting 'hidden'. Known settings: name, path, recursive."},
        {"[[watch_folders]]\npath = \"p\"\nrecursive = 1",
         "a watched folder: 'recursive' must be true or false."},
        {"[[watch_folders]]\npath = \"p\"", "a watched folder: 'name' is missing."},
        {"[[watch_folders]]\nname = \"w\"", "watched folder 'w': 'path' is missing."},
        {"[[watch_folders]]\nname = \"import\"\npath = \"p\"",
         "'import' is not a usable folder name. Use up to 40 letters, digits, dots, dashes or "
         "underscores, and not 'import', which is kept for files imported by hand."},
        {"[[watch_folders]]\nname = \"w\"\npath = \"  \"", "watched folder 'w': a path is needed."},
        // Inboxes are read before watched folders, and both before the sections.
        {"[ai]\nmodel = \"X\"\n[[watch_folders]]\nname = \"w\"\n" + inbox + "port = 0",
         "inbox 'main': the port must be between 1 and 65535."},
        {"[ai]\nmodel = \"X\"\n[[watch_folders]]\nname = \"w\"",
         "watched folder 'w': 'path' is missing."},
        // Sections, in their order.
        {"limits = 1", "'limits' must be a section of settings."},
        {"ocr = [1]\nlimits = 2", "'limits' must be a section of settings."},
        {"[limits]\nspeed = 1",
         "[limits]: unknown setting 'speed'. Known settings: "
         "max_attachment_mb, max_message_mb, max_pages, parse_memory_mb, "
         "parse_timeout_seconds."},
        {"[limits]\nmax_attachment_mb = true", "[limits]: 'max_attachment_mb' must be a number."},
        {"[limits]\nmax_attachment_mb = 0\nmax_pages = 1.5",
         "[limits]: 'max_pages' must be a whole number."},
        {"[limits]\nmax_message_mb = 0\nmax_pages = 0",
         "[limits]: sizes must be greater than zero."},
        {"[limits]\nmax_attachment_mb = nan", "[limits]: sizes must be greater than zero."},
        {"[limits]\nmax_attachment_mb = inf", "[limits]: sizes must be greater than zero."},
        {"[limits]\nmax_message_mb = -1", "[limits]: sizes must be greater than zero."},
        {"[limits]\nmax_pages = 10001\nparse_timeout_seconds = 1",
         "[limits]: max_pages must be between 1 and 10000."},
        {"[limits]\nparse_timeout_seconds = 4",
         "[limits]: parse_timeout_seconds must be between 5 and 3600."},
        {"[limits]\nparse_memory_mb = 65537",
         "[limits]: parse_memory_mb must be between 256 and 65536."},
        {"[limits]\nparse_memory_mb = -9223372036854775808",
         "[limits]: parse_memory_mb must be between 256 and 65536."},
        {"[ocr]\nenabled = \"yes\"\nlanguage = 1", "[ocr]: 'enabled' must be true or false."},
        {"[ocr]\nlanguage = \"e\"",
         "[ocr]: 'e' is not a Tesseract language code such as eng or eng+fra."},
        {"[ocr]\nlanguage = \" eng++fra \"",
         "[ocr]: 'eng++fra' is not a Tesseract language code such as eng or eng+fra."},
        {"[extraction]\nreview_below = 0",
         "[extraction]: review_below must be above 0 and no more than 1."},
        {"[extraction]\nreview_below = nan",
         "[extraction]: review_below must be above 0 and no more than 1."},
        {"[extraction]\nreview_below = 1.0000001",
         "[extraction]: review_below must be above 0 and no more than 1."},
        {"[ai]\ntemperature = 1",
         "[ai]: unknown setting 'temperature'. Known settings: enabled, max_characters, "
         "max_requests, model."},
        {"[ai]\nmodel = \"Claude\"\nmax_characters = 5",
         "[ai]: 'Claude' is not a Claude model name such as claude-opus-5."},
        {"[ai]\nmax_characters = 999", "[ai]: max_characters must be between 1000 and 1000000."},
        {"[ai]\nmax_requests = 10001", "[ai]: max_requests must be between 1 and 10000."},
        {"[updates]\nlatest_seen = 5", "[updates]: 'latest_seen' must be text."},
        {"[google]\ntransactions_sheet = \"short\"\nappend_after_run = 1",
         "[google]: 'short' is not a Google spreadsheet id."},
        {"[google]\ntransactions_sheet = \"abcdefghij!\"",
         "[google]: 'abcdefghij!' is not a Google spreadsheet id."},
        {"[google]\nappend_after_run = 1", "[google]: 'append_after_run' must be true or false."},
        {"[schedule]\nevery_minutes = 4\nwhile_open = 1",
         "[schedule]: every_minutes must be between 5 and 1440."},
        {"[schedule]\nwhile_open = 1", "[schedule]: 'while_open' must be true or false."},
        {"[appearance]\ntheme = \"Dark\"",
         "[appearance]: theme must be one of 'light', 'dark', 'system'."},
        {"[appearance]\ntheme = \" dark\"",
         "[appearance]: theme must be one of 'light', 'dark', 'system'."},
        {"[database]\nencryption = \"Full\"\nca_file = 1",
         "[database]: encryption must be one of 'full', 'certificate', 'off'."},
        {"[database]\nurl = \"x\"\nca_file = 1", "[database]: 'ca_file' must be text."},
        // The URL checks, in order; a password is never echoed.
        {"[database]\nurl = \"localhost\"", "[database]: 'localhost' is not a database URL."},
        {"[database]\nurl = \"mysql://bob:hunter2@db:port/x\"",
         "[database]: 'mysql://bob:***@db:port/x' is not a database URL."},
        {"[database]\nurl = \"mysql://db:70000/x\"",
         "[database]: 'mysql://db:70000/x' is not a database URL."},
        {"[database]\nurl = \"mysql:/bob:hunter2@db\"",
         "[database]: 'mysql:***@db' is not a database URL."},
        {"[database]\nurl = \"mysql://db:x/y?password=hunter2\"",
         "[database]: 'mysql://db:x/y?***' is not a database URL."},
        {"[database]\nurl = \"oracle://bob:hunter2@db/x\"",
         "[database]: the URL contains a password. Remove it from the settings file, then set the "
         "server with 'corvane database use' or in the app's Settings, which keep the password in "
         "the keychain."},
        {"[database]\nurl = \"mysql://bob:pa/ss?word@db/x\"",
         "[database]: the URL contains a password. Remove it from the settings file, then set the "
         "server with 'corvane database use' or in the app's Settings, which keep the password in "
         "the keychain."},
        {"[database]\nurl = \"postgresql://db/x?sslmode=disable\"",
         "[database]: the URL cannot hold options after '?'. Remove them: encryption and ca_file "
         "are settings of their own."},
        {"[database]\nurl = \"oracle+cx://bob@db/x\"",
         "[database]: only SQLite, MySQL, MariaDB and PostgreSQL are supported."},
        {"[database]\nurl = \"MySQL://db/x\"",
         "[database]: only SQLite, MySQL, MariaDB and PostgreSQL are supported."},
    };
    // A credential is recognised by its key whatever the value or the case, and dashes count like
    // underscores. Part of a word is not enough: pass_through is refused as a credential, but
    // bypass, passwords and tokens are just unknown. The first one in the file is reported, so
    // [zeta] goes before [alpha], although toml++ keeps keys sorted. Unknown settings, in
    // contrast, are listed in alphabetical order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_SENTENCE(ConfigError, parse(c.file), c.sentence);
    }
}

TEST(ConfigRead, UrlsThatAreKept) {
    // Covers an empty password, a driver after "+", an IPv6 host in brackets, a file path and a
    // server without a database name.
    const char* urls[] = {
        "postgresql://books@db.example.com/books",
        "postgresql://books:@db.example.com/books",  // an empty password is none
        "mysql+pymysql://u@10.0.0.5:3306/books",
        "mariadb://[2001:db8::1]:3306/books",
        "sqlite:///home/me/books.db",
        "postgresql://db",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        AppConfig c;
        // The declaration stands outside the macro so that the result can be compared below.
        EXPECT_NO_THROW(c = parse(std::string("[database]\nurl = \"") + url + "\""));
        // The URL is kept exactly as written and not put together again from its parts.
        EXPECT_EQ(c.database.url, url);
    }
}

// ---- Database URLs ---------------------------------------------------------------

TEST(DatabaseUrls, Parts) {
    // The percent codes are resolved after the URL is split. "%40" and "%2F" stand for "@" and
    // "/", which would otherwise end the username and the host part early. Brackets around an IPv6
    // host are dropped, and the first slash after the port starts the database name, so "my/db"
    // stays whole.
    auto url = parse_database_url("mysql+pymysql://j%40smith:p%2Fw@[::1]:3306/my/db");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->backend, "mysql");
    EXPECT_EQ(url->driver, "pymysql");
    EXPECT_EQ(url->username, "j@smith");
    EXPECT_EQ(url->password, "p/w");
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->port, 3306);
    EXPECT_EQ(url->database, "my/db");
    // No "?" means options are not set, which is how the settings check can tell a URL with
    // options from one without.
    EXPECT_FALSE(url->options);

    url = parse_database_url("sqlite://");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "");
    // Without a path the database is not set, as opposed to set and empty.
    EXPECT_FALSE(url->database);

    // Covers a missing or malformed scheme, a port that is empty, negative or zero, a percent code
    // without hex digits, and brackets that are empty, left open or followed by other text. The
    // parser gives nullopt for these and leaves the wording to its caller.
    for (const char* bad :
         {"", "://h", "my sql://h", "mysql+://h", "mysql//h", "mysql://h:", "mysql://h:-1",
          "mysql://h:0", "mysql://u%zz@h", "mysql://[]", "mysql://[::1", "mysql://[::1]x"}) {
        EXPECT_FALSE(parse_database_url(bad)) << bad;
    }
}

TEST(DatabaseUrls, SecretsHidden) {
    // Hiding works on the bare text, because it is also used for URLs that do not parse. The
    // password runs from the first colon after the "//" to the last "@", so in
    // "bob:p@ss/w?rd@db:x" all of "p@ss/w?rd" goes. Without "//" everything between the first
    // colon and the "@" is hidden, username included. Options are hidden as a whole, while a bare
    // "?" has nothing to hide.
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"mysql://bob:hunter2@db/x", "mysql://bob:***@db/x"},
        {"mysql://bob@db/x", "mysql://bob@db/x"},
        {"mysql://bob:p@ss/w?rd@db:x", "mysql://bob:***@db:x"},
        {"mysql://db/x?password=hunter2", "mysql://db/x?***"},
        {"mysql://db/x?", "mysql://db/x?"},
        {"junk:bob:hunter2@db", "junk:***@db"},
        {"no secrets here", "no secrets here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hide_url_secrets(c.url), c.shown);
}

// ---- The checks of one inbox, one watched folder, one sender ----------------------

TEST(ValidateInbox, RulesInOrder) {
    // The start shared by the rules that come after the name check. A bad name is quoted on its
    // own, since it cannot serve to point at the inbox.
    const std::string where = "inbox 'main': ";
    // Each change is a function applied to a good inbox. Keeping the cases as changes avoids
    // repeating the valid fields and shows what is wrong at a glance.
    struct Case {
        std::function<void(InboxConfig&)> change;
        std::string sentence;
    } cases[] = {
        {[](InboxConfig& i) { i.name = ""; },
         "'' is not a usable inbox name. Use up to 40 letters, digits, dots, dashes or "
         "underscores, starting with a letter or digit."},
        {[](InboxConfig& i) { i.name = "-main"; },
         "'-main' is not a usable inbox name. Use up to 40 letters, digits, dots, dashes or "
         "underscores, starting with a letter or digit."},
        {[](InboxConfig& i) { i.name = std::string(41, 'a'); },
         "'" + std::string(41, 'a') +
             "' is not a usable inbox name. Use up to 40 letters, digits, dots, dashes or "
             "underscores, starting with a letter or digit."},
        {[](InboxConfig& i) {
             // Breaks the host and the port together; the sentence about the host shows that it is
             // checked first. A port belongs in its own setting, so a colon in the host is
             // refused.
             i.host = "imap.example.com:993";
             i.port = 0;
         },
         where + "the IMAP server should be a host name such as imap.example.com."},
        {[](InboxConfig& i) { i.host = "imap\u00a0example.com"; },
         where + "the IMAP server should be a host name such as imap.example.com."},
        {[](InboxConfig& i) { i.host = "imap/x"; },
         where + "the IMAP server should be a host name such as imap.example.com."},
        {[](InboxConfig& i) { i.port = 65536; }, where + "the port must be between 1 and 65535."},
        {[](InboxConfig& i) { i.username = "me\n"; }, where + "a username is needed."},
        {[](InboxConfig& i) { i.username = ""; }, where + "a username is needed."},
        {[](InboxConfig& i) { i.folder = ""; }, where + "a folder name is needed."},
        {[](InboxConfig& i) { i.folder = "a\x7f"; }, where + "a folder name is needed."},
        {[](InboxConfig& i) {
             // The mark name is judged by the kind of mark. A keyword has a narrow set of
             // characters, so "!" is refused here.
             i.mark_as = MarkAs::keyword;
             i.mark_name = "Invoices!";
         },
         where + "an IMAP keyword can only use letters, digits, dots, dashes and underscores."},
        {[](InboxConfig& i) {
             // A label may hold other characters, but it cannot be empty.
             i.mark_as = MarkAs::label;
             i.mark_name = "";
         },
         where + "a label name is needed."},
        {[](InboxConfig& i) {
             // The good sender in front shows that the check goes on past the first entry and
             // quotes the one that fails.
             i.filters.senders = {"ok@example.com", "nodot"};
         },
         where + "'nodot' is not a sender filter. Use an address such as accounts@example.com or a "
                 "domain such as example.com."},
        {[](InboxConfig& i) {
             i.filters.subject_contains = {"ok", " \t"};
         },
         where + "subject filters cannot be blank."},
        {[](InboxConfig& i) {
             // 1 March is after 1 February, so no message could match both. Equal dates are
             // refused as well, as one of the file cases shows.
             i.filters.since = year{2026} / 3 / 1;
             i.filters.before = year{2026} / 2 / 1;
         },
         where + "'since' must be earlier than 'before'."},
    };
    for (const Case& c : cases) {
        // A fresh inbox for each case, so that one change does not carry over into the next.
        InboxConfig inbox = good_inbox();
        c.change(inbox);
        EXPECT_SENTENCE(ConfigError, validate_inbox(inbox), c.sentence);
    }
    // Accepted.
    InboxConfig inbox = good_inbox();
    // A keyword may start with "$".
    inbox.mark_as = MarkAs::keyword;
    inbox.mark_name = "$Invoices";
    EXPECT_NO_THROW(validate_inbox(inbox));
    // The other marks do not use a name, so the same field may hold text that would be refused for
    // a keyword. This lets the setting stay when the mark is switched.
    inbox.mark_as = MarkAs::flagged;
    inbox.mark_name = "Invoices! and more";
    EXPECT_NO_THROW(validate_inbox(inbox));
    // 40 characters is the longest name allowed; the case above with 41 is refused.
    inbox.name = std::string(40, 'z');
    // Letters outside ASCII are accepted in a host name, while the no-break space in the case
    // above is not.
    inbox.host = "imap.exämple.de";
    // A single date is enough; the order is compared when both are set.
    inbox.filters.since = year{2026} / 1 / 1;
    EXPECT_NO_THROW(validate_inbox(inbox));
}

TEST(ValidateWatchFolder, Rules) {
    const std::string name_rule =
        " is not a usable folder name. Use up to 40 letters, digits, dots, dashes or underscores, "
        "and not 'import', which is kept for files imported by hand.";
    EXPECT_SENTENCE(ConfigError, validate_watch_folder({"import", "/x"}), "'import'" + name_rule);
    EXPECT_SENTENCE(ConfigError, validate_watch_folder({"my scans", "/x"}),
                    "'my scans'" + name_rule);
    EXPECT_SENTENCE(ConfigError, validate_watch_folder({"s", ""}),
                    "watched folder 's': a path is needed.");
    // Control characters such as a tab are refused in a path, and the sentence is the same as for
    // an empty one.
    EXPECT_SENTENCE(ConfigError, validate_watch_folder({"s", "/a\tb"}),
                    "watched folder 's': a path is needed.");
    // The reserved name is compared exactly, so "Import" is free to use. Blanks around the path
    // are accepted and left alone.
    EXPECT_NO_THROW(validate_watch_folder({"Import", " /kept as given "}));
}

TEST(CheckSender, AddressesAndDomains) {
    // Blanks around the text and a leading "@" are accepted. The domain must have a dot inside it,
    // and dots at its ends do not count: ".example.com." passes because one is left in the middle.
    for (const char* ok : {"a@example.com", "example.com", "@example.com", " x@sub.example.co.uk ",
                           "a@.example.com."}) {
        EXPECT_NO_THROW(check_sender(ok, "here")) << ok;
    }
    // ".com." has dots at its ends but none inside, and "localhost" has none at all. A second "@",
    // an inner blank or an empty domain are refused too.
    for (const char* bad : {"", "   ", "a@localhost", "localhost", ".com.", "a b@example.com",
                            "a@b@example.com", "a@"}) {
        // The second argument becomes the start of the sentence, and the sender is quoted
        // untrimmed, so the person sees what was typed.
        EXPECT_SENTENCE(ConfigError, check_sender(bad, "here"),
                        std::string("here: '") + bad +
                            "' is not a sender filter. Use an address such as "
                            "accounts@example.com or a domain such as example.com.");
    }
}

// ---- Operations on the lists ---------------------------------------------------

TEST(AppConfigLists, GetUpsertRemove) {
    AppConfig c;
    // Looking up a missing name is an error and not an empty result, so callers need no check of
    // their own.
    EXPECT_SENTENCE(ConfigError, c.get_inbox("main"), "There is no inbox called 'main'.");
    c.upsert_inbox(good_inbox("Main"));
    c.upsert_inbox(good_inbox("main"));  // names differ by case
    ASSERT_EQ(c.inboxes.size(), 2u);

    InboxConfig changed = good_inbox("Main");
    changed.port = 143;
    // An inbox with the same name is replaced at its position; the order of the list, and so of
    // the file, does not change.
    c.upsert_inbox(changed);
    EXPECT_EQ(c.inboxes[0], changed);  // replaced in its place

    InboxConfig bad = good_inbox("main");
    // The check has to come before the replacement. Otherwise the refused inbox would already be
    // in the list when the error is thrown.
    bad.port = 0;
    EXPECT_THROW(c.upsert_inbox(bad), ConfigError);
    EXPECT_EQ(c.inboxes[1].port, 993);  // unchanged when refused

    // Removing gives back the entry as it was, here with the changed port.
    EXPECT_EQ(c.remove_inbox("Main"), changed);
    EXPECT_EQ(c.inboxes.size(), 1u);
    EXPECT_SENTENCE(ConfigError, c.remove_inbox("Main"), "There is no inbox called 'Main'.");

    EXPECT_SENTENCE(ConfigError, c.get_watch_folder("s"), "There is no watched folder called 's'.");
    c.upsert_watch_folder({"s", "/a"});
    // The same name again replaces the folder, so there is still one entry and its path is the new
    // one.
    c.upsert_watch_folder({"s", "/b", true});
    ASSERT_EQ(c.watch_folders.size(), 1u);
    EXPECT_EQ(c.get_watch_folder("s").path, "/b");
    // The list operation applies the same name rule as the file reader, so a reserved name cannot
    // get in through code either.
    EXPECT_THROW(c.upsert_watch_folder({"import", "/c"}), ConfigError);
    EXPECT_EQ(c.remove_watch_folder("s").path, "/b");
    EXPECT_SENTENCE(ConfigError, c.remove_watch_folder("s"),
                    "There is no watched folder called 's'.");
}

// The suggestions depend on the names already taken, so the inboxes are added step by step between
// the checks.
TEST(SuggestInboxName, Cases) {
    AppConfig c;
    // The first inbox is called "main" whatever its address is.
    EXPECT_EQ(suggest_inbox_name(c, "j.smith@example.com"), "main");
    c.upsert_inbox(good_inbox("main"));
    // With "main" taken, the part before the "@" is used; dots are allowed in names and stay.
    EXPECT_EQ(suggest_inbox_name(c, "j.smith@example.com"), "j.smith");
    c.upsert_inbox(good_inbox("j.smith"));
    // A taken name gets a number, starting at 2 and counting up until one is free.
    EXPECT_EQ(suggest_inbox_name(c, "j.smith@example.com"), "j.smith-2");
    c.upsert_inbox(good_inbox("j.smith-2"));
    EXPECT_EQ(suggest_inbox_name(c, "j.smith@example.com"), "j.smith-3");
    // A name must start with a letter or digit. Nothing usable is left of "--", so a fixed word is
    // used in its place.
    EXPECT_EQ(suggest_inbox_name(c, "--@example.com"), "inbox");
    EXPECT_EQ(suggest_inbox_name(c, "@example.com"), "inbox");
    // The accented letter takes two bytes in UTF-8 but becomes a single dash.
    EXPECT_EQ(suggest_inbox_name(c, "renée@example.fr"), "ren-e");
    // Without an "@" the whole text is taken, with a dash for each blank.
    EXPECT_EQ(suggest_inbox_name(c, "no at sign"), "no-at-sign");
    // The name is cut to 30 characters, below the limit of 40, to leave room for a number: 30 and
    // the 6 of "-99999" make 36, which still passes the name rule.
    const std::string longest = suggest_inbox_name(c, std::string(50, 'x') + "@x.com");
    EXPECT_EQ(longest, std::string(30, 'x'));
    EXPECT_TRUE(matches_inbox_name(longest + "-99999"));
}

}  // namespace
}  // namespace corvane::core
