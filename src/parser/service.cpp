#include "parser/service.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/kill_point.hpp"
#include "core/logging.hpp"
#include "parser/document.hpp"
#include "parser/ocr.hpp"
#include "parser/passwords.hpp"
#include "parser/worker.hpp"
#include "store/tables.hpp"

namespace corvane::parser {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("parser.service");
    return logger;
}

// What the stage needs of an attachment and the email that brought it.
struct FileInHand {
    std::string filename;
    std::string sha256;
    std::optional<std::string> stored_path;
    std::optional<std::string> sender;
    std::optional<std::string> inbox;
    std::optional<std::string> folder;
};

FileInHand load_file(const store::SessionFactory& sessions, int64_t attachment_id) {
    store::Session session = sessions.reading();
    std::optional<store::Attachment> attachment = session.get<store::Attachment>(attachment_id);
    if (!attachment)
        throw std::invalid_argument(fmt::format("no attachment has the id {}", attachment_id));
    FileInHand file;
    file.filename = attachment->filename;
    file.sha256 = attachment->sha256;
    file.stored_path = attachment->stored_path;
    // A file from an email is offered its sender's and inbox's passwords,
    // one from a folder only its folder's: never both.
    if (attachment->email_id) {
        if (std::optional<store::Email> email = session.get<store::Email>(*attachment->email_id)) {
            file.sender = email->sender;
            file.inbox = email->inbox;
        }
    } else {
        file.folder = attachment->origin;
    }
    return file;
}

// The passwords leave memory as soon as the job is answered.
struct PasswordsWiped {
    ParseRequest& request;
    ~PasswordsWiped() {
        for (std::string& password : request.passwords)
            std::fill(password.begin(), password.end(), '\0');
        request.passwords.clear();
    }
};

ParseOutcome read_file(Parser& parser, ParseRequest& request, const FileInHand& file) {
    ParseOutcome outcome = parser.parse(request);
    if (outcome.status != STATUS_ENCRYPTED)
        return outcome;
    std::vector<std::pair<passwords::Scope, std::string>> saved =
        passwords::passwords_for(passwords::scopes_for(file.sender, file.inbox, file.folder));
    if (saved.empty())
        return outcome;
    PasswordsWiped wiped{request};
    for (auto& [scope, password] : saved) {
        // Copied, not moved: a moved-from short string keeps its characters
        // in place, where the wipe below would no longer reach them.
        request.passwords.push_back(password);
        std::fill(password.begin(), password.end(), '\0');
    }
    outcome = parser.parse(request);
    if (outcome.password_index && *outcome.password_index >= 0 &&
        static_cast<std::size_t>(*outcome.password_index) < saved.size())
        log().info("{} was opened with the password saved for {}", file.filename,
                   saved[static_cast<std::size_t>(*outcome.password_index)].first.text());
    return outcome;
}

void count(ParseSummary& summary, const ParseOutcome& outcome) {
    const std::string& status = outcome.status;
    if (status == STATUS_PARSED || status == STATUS_NEEDS_OCR) {
        ++summary.parsed;
        if (outcome.document) {
            summary.pages += outcome.document->page_count;
            summary.ocr_pages += outcome.document->ocr_pages();
        }
    }
    if (status == STATUS_NEEDS_OCR)
        ++summary.needs_ocr;
    else if (status == STATUS_ENCRYPTED)
        ++summary.encrypted;
    else if (status == STATUS_CORRUPT)
        ++summary.corrupt;
    else if (status == STATUS_TOO_MANY_PAGES)
        ++summary.too_many_pages;
    else if (status == STATUS_TIMED_OUT)
        ++summary.timed_out;
    else if (status == STATUS_PARSE_FAILED)
        ++summary.failed;
}

std::string line_of(const std::string& filename, const ParseOutcome& outcome) {
    if (!outcome.document)
        return filename + ": " + outcome.error.value_or(outcome.status);
    std::string line = fmt::format("{}: {} page(s)", filename, outcome.document->page_count);
    if (const int ocr = outcome.document->ocr_pages(); ocr > 0)
        line += fmt::format(", {} read by OCR", ocr);
    if (outcome.status == STATUS_NEEDS_OCR)
        line += "; some pages are pictures and need OCR, which is not available";
    return line;
}

// The readings and statuses of a pass, made lasting a batch at a time:
// the batch's readings are synced together and moved into place, then its
// statuses commit in one transaction. A crash in between leaves readings
// whose files stay "fetched" (or as they were), so they are read again.
class Recorder {
public:
    static constexpr std::size_t MAX_FILES = 50;
    static constexpr uint64_t MAX_BYTES = 32u << 20;
    // A slow batch (OCR) is written sooner, so a crash costs little work.
    static constexpr std::chrono::seconds MAX_WAIT{2};

    Recorder(const store::SessionFactory& sessions, const core::Home& home, ReadingsInHand* hand)
        : m_sessions(sessions), m_home(home), m_files(home.parsed_dir()), m_hand(hand) {}

    void add(int64_t attachment_id, ParseOutcome& outcome) {
        const std::optional<store::AttachmentStatus> status =
            core::from_word<store::AttachmentStatus>(outcome.status);
        if (!status)  // the worker's answers are checked to hold one of its statuses
            throw std::logic_error("a reading's status is not an attachment's: " + outcome.status);
        if (m_rows.empty())
            m_first = std::chrono::steady_clock::now();
        Row row;
        row.id = attachment_id;
        row.status = *status;
        row.error = outcome.error;
        row.page_count = outcome.page_count;
        row.parsed_at = core::utcnow();
        if (outcome.document) {
            row.ocr_pages = outcome.document->ocr_pages();
            std::size_t json_bytes = 0;
            const std::string bytes = saved_form(*outcome.document, &json_bytes);
            std::filesystem::create_directories(m_home.parsed_dir());
            m_files.add(cache_path(m_home.parsed_dir(), outcome.document->sha256), bytes);
            core::kill_point("parse.saving");
            if (m_hand)
                m_hand->keep(*outcome.document, json_bytes);
        }
        m_rows.push_back(std::move(row));
        if (m_rows.size() >= MAX_FILES || m_files.bytes() >= MAX_BYTES ||
            std::chrono::steady_clock::now() - m_first >= MAX_WAIT)
            flush();
    }

    void flush() {
        if (m_rows.empty())
            return;
        m_files.commit();
        core::kill_point("parse.saved");
        store::Session session = m_sessions();
        for (const Row& row : m_rows) {
            std::optional<store::Attachment> attachment = session.get<store::Attachment>(row.id);
            if (!attachment)
                continue;  // gone since it was read: nothing to record
            attachment->status = row.status;
            attachment->error = row.error;
            attachment->page_count = row.page_count;
            attachment->parsed_at = row.parsed_at;
            attachment->ocr_pages = row.ocr_pages;
            session.update(*attachment);
        }
        session.commit();
        m_files.finish();
        m_rows.clear();
    }

private:
    struct Row {
        int64_t id = 0;
        store::AttachmentStatus status = store::AttachmentStatus::fetched;
        std::optional<std::string> error;
        std::optional<int> page_count;
        core::TimePoint parsed_at;
        std::optional<int> ocr_pages;
    };

    const store::SessionFactory& m_sessions;
    const core::Home& m_home;
    core::FileBatch m_files;
    ReadingsInHand* m_hand;
    std::vector<Row> m_rows;
    std::chrono::steady_clock::time_point m_first;
};

// One attachment made ready to read: its request, or the outcome it has
// without one (its saved copy is missing or changed). A failure to make it
// ready waits for its turn, so the files before it are recorded first.
struct Prepared {
    int64_t id = 0;
    FileInHand file;
    std::optional<ParseRequest> request;
    ParseOutcome outcome;
    std::exception_ptr failure;
};

Prepared prepare(const store::SessionFactory& sessions, const core::Home& home,
                 const core::AppConfig& config, int64_t attachment_id,
                 const std::optional<std::filesystem::path>& tesseract_path) {
    Prepared p;
    p.id = attachment_id;
    try {
        p.file = load_file(sessions, attachment_id);
        const uint64_t limit = static_cast<uint64_t>(config.limits.max_attachment_bytes());
        if (std::optional<std::string> problem =
                saved_file_problem(home, p.file.stored_path, p.file.sha256, limit)) {
            p.outcome.status = std::string(STATUS_PARSE_FAILED);
            p.outcome.error = std::move(problem);
            return p;
        }
        ParseRequest& request = p.request.emplace();
        request.path = (home.root() / *p.file.stored_path).string();
        request.sha256 = p.file.sha256;
        request.max_pages = config.limits.max_pages;
        if (tesseract_path)
            request.tesseract_path = tesseract_path->string();
        request.ocr_language = config.ocr.language;
        request.ocr_timeout =
            std::max(MIN_OCR_TIMEOUT, config.limits.parse_timeout_seconds - OCR_TIMEOUT_MARGIN);
    } catch (...) {
        p.failure = std::current_exception();
    }
    return p;
}

ParseOutcome read_prepared(Parser& parser, Prepared& p) {
    if (p.failure)
        std::rethrow_exception(p.failure);
    if (!p.request)
        return std::move(p.outcome);
    return read_file(parser, *p.request, p.file);
}

// Hands a file's outcome to the recorder and counts it; gives the status
// word.
std::string record(const Prepared& p, ParseOutcome& outcome, ParseSummary& summary,
                   Recorder& recorder) {
    ++summary.documents;
    recorder.add(p.id, outcome);

    count(summary, outcome);
    std::string line = line_of(p.file.filename, outcome);
    const std::string& status = outcome.status;
    if (status == STATUS_PARSED || status == STATUS_NEEDS_OCR)
        log().info("{}", line);
    else
        log().warning("{}", line);
    if (status == STATUS_TIMED_OUT || status == STATUS_PARSE_FAILED || status == STATUS_CORRUPT)
        summary.errors.push_back(line);
    summary.lines.push_back(std::move(line));
    return status;
}

// Reads the files in order. While the reader works on one file, the next
// is made ready, and once it is answered the next is handed to the reader
// before the answer is recorded: the reader never waits for the recording.
void read_in_turn(const store::SessionFactory& sessions, const core::Home& home,
                  const core::AppConfig& config, Parser& parser, const std::vector<int64_t>& ids,
                  const std::optional<std::filesystem::path>& tesseract_path, ParseSummary& summary,
                  Recorder& recorder) {
    std::optional<Prepared> next = prepare(sessions, home, config, ids.front(), tesseract_path);
    if (next->request)
        parser.read_ahead(*next->request);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Prepared current = std::move(*next);
        next.reset();
        if (i + 1 < ids.size())
            next = prepare(sessions, home, config, ids[i + 1], tesseract_path);
        ParseOutcome outcome = read_prepared(parser, current);
        if (next && next->request)
            parser.read_ahead(*next->request);
        record(current, outcome, summary, recorder);
    }
}

}  // namespace

ParseOutcome WorkerParser::parse(const ParseRequest& request) {
    return m_worker.parse(request);
}

void WorkerParser::read_ahead(const ParseRequest& request) {
    m_worker.send_parse(request);
}

std::optional<std::string> saved_file_problem(const core::Home& home,
                                              const std::optional<std::string>& stored_path,
                                              std::string_view sha256, uint64_t max_bytes) {
    if (!stored_path || stored_path->empty())
        return std::string(NO_SAVED_COPY);
    const std::string unreadable(SAVED_COPY_UNREADABLE);
    const std::filesystem::path path = home.root() / *stored_path;
    // A NUL would cut the path short where the system reads it.
    if (stored_path->find('\0') != std::string::npos ||
        !core::is_inside(home.attachments_dir(), path))
        return unreadable + "it lies outside the attachments folder.";
    const core::Result<std::string> read = core::read_file_limited(path, max_bytes);
    if (!read) {
        const std::error_code& why = read.error().code;
        if (why == core::ReadRefusal::not_regular)
            return unreadable + "it is not a regular file.";
        if (why == core::ReadRefusal::too_large)
            return unreadable + "it is larger than the attachment limit.";
        return unreadable + why.message();
    }
    if (core::crypto::sha256_hex(*read) != sha256)
        return std::string(SAVED_COPY_CHANGED);
    return std::nullopt;
}

std::string parse_attachment(const store::SessionFactory& sessions, const core::Home& home,
                             const core::AppConfig& config, Parser& parser, int64_t attachment_id,
                             const std::optional<std::filesystem::path>& tesseract_path,
                             ParseSummary& summary) {
    Recorder recorder(sessions, home, nullptr);
    Prepared p = prepare(sessions, home, config, attachment_id, tesseract_path);
    ParseOutcome outcome = read_prepared(parser, p);
    std::string status = record(p, outcome, summary, recorder);
    recorder.flush();
    return status;
}

ParseSummary parse_pending(const store::SessionFactory& sessions, const core::Home& home,
                           const core::AppConfig& config, Parser& parser, bool retry,
                           std::optional<int> limit, ReadingsInHand* hand) {
    std::vector<int64_t> ids;
    {
        store::Params statuses{store::to_value(PENDING)};
        if (retry)
            for (store::AttachmentStatus status : RETRYABLE)
                statuses.push_back(store::to_value(status));
        std::string sql = "SELECT {id} FROM {attachments} WHERE {status} IN (?";
        for (std::size_t i = 1; i < statuses.size(); ++i)
            sql += ", ?";
        sql += ") ORDER BY {id}";
        store::Session session = sessions.reading();
        for (const store::Row& row : session.query(sql, statuses))
            ids.push_back(row.get<int64_t>(0));
    }
    if (limit)
        ids.resize(std::min(ids.size(), static_cast<std::size_t>(std::max(*limit, 0))));

    ParseSummary summary;
    if (ids.empty())
        return summary;
    std::optional<std::filesystem::path> tesseract;
    if (config.ocr.enabled)
        tesseract = find_tesseract(config.ocr.tesseract_path);
    // Temporary files of a pass that was cut short; its readings moved
    // into place stand, for their files are read again anyway.
    core::sweep_batches(home.parsed_dir(), [](const std::filesystem::path&) { return true; });
    Recorder recorder(sessions, home, hand);
    try {
        read_in_turn(sessions, home, config, parser, ids, tesseract, summary, recorder);
    } catch (...) {
        // What was read before the failure is recorded before it passes on.
        try {
            recorder.flush();
        } catch (const std::exception&) {
        }
        throw;
    }
    recorder.flush();
    return summary;
}

}  // namespace corvane::parser
