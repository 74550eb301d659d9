#include "fetcher/folder_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/kill_point.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "fetcher/attachments.hpp"
#include "store/errors.hpp"
#include "store/tables.hpp"

namespace corvane::fetcher {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

const core::logging::Logger& import_log() {
    static const core::logging::Logger logger = core::logging::logger("fetcher.folder_import");
    return logger;
}

struct FileTimes {
    int64_t size = 0;
    // Seconds since the epoch with the full fraction the file system keeps;
    // worked out the same way each time, so "unchanged" compares exactly.
    double mtime = 0.0;
    core::TimePoint modified;
};

// stat() follows links: a link to a file is taken as that file.
core::Result<FileTimes> file_times(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return core::errno_error(err, "stat " + path.string());
    }
    FileTimes t;
    t.size = static_cast<int64_t>(st.st_size);
    t.mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // Any time a file system can hold fits a microsecond count once the
    // seconds are kept within about 290,000 years of 1970.
    constexpr int64_t LIMIT = INT64_MAX / 1'000'000 - 1;
    int64_t seconds = std::clamp<int64_t>(st.st_mtim.tv_sec, -LIMIT, LIMIT);
    t.modified = core::TimePoint(std::chrono::seconds(seconds) +
                                 std::chrono::microseconds(st.st_mtim.tv_nsec / 1000));
    return t;
}

std::string shown(const fs::path& path) {
    return text::make_valid_utf8(path.string());
}

// The limit as the settings hold it: 25, or 2.5.
std::string limit_text(double megabytes) {
    return fmt::format("{}", megabytes);
}

// The files of an import are made lasting and recorded a batch at a time:
// the batch's copies are written, synced together and moved into place,
// then its rows commit in one transaction, each file's under a savepoint
// so a row another writer recorded first costs only that file. A copy is
// on the disk before the row naming it commits; a crash between the two
// leaves copies no row names, and the next import sweeps them away. What
// a batch shows (lines, errors, counts) is added once its rows commit, in
// the order its files were looked at.
class Importer {
public:
    static constexpr std::size_t MAX_FILES = 50;
    static constexpr uint64_t MAX_BYTES = 32u << 20;
    static constexpr std::chrono::seconds MAX_WAIT{2};

    Importer(const store::SessionFactory& sessions, const core::Home& home,
             const core::Limits& limits, ImportResult& result)
        : m_sessions(sessions),
          m_home(home),
          m_limits(limits),
          m_result(result),
          m_attachments(home),
          m_files(m_attachments.path()) {}

    // What an interrupted import or fetch left in the attachments folder.
    void sweep() { sweep_attachments(m_sessions, m_attachments); }

    // `folder` is the watched folder's name when the file is remembered for
    // later scans, none for a hand import.
    void import_one(const fs::path& path, std::string_view origin,
                    const std::optional<std::string>& folder) {
        look_at(path, origin, folder);
        if (m_entries.size() >= MAX_FILES || m_files.bytes() >= MAX_BYTES ||
            (!m_entries.empty() && Clock::now() - m_started >= MAX_WAIT))
            commit_batch();
    }

    void fail(const std::string& message) {
        import_log().warning("{}", message);
        Entry entry;
        entry.kind = Kind::failed;
        entry.line = message;
        add(std::move(entry));
    }

    // Records what is waiting; call once the last file has been looked at.
    void finish() { commit_batch(); }

    // After a failure that ends the import: what was read before it is
    // still recorded when the database allows, and the failure passes on.
    void finish_after_failure() noexcept {
        try {
            commit_batch();
        } catch (const std::exception& e) {
            import_log().warning("The files read before the import ended were not recorded: {}",
                                 e.what());
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    enum class Kind {
        failed,       // an error line, nothing recorded or remembered
        too_large,    // refused unread: a line, remembered without content
        known,        // content already recorded
        same_as_new,  // content of a new attachment earlier in this batch
        not_pdf,      // a new attachment without a copy
        copied,       // a new attachment with its copy in the batch
    };

    // One file of the batch, as it will be recorded and shown.
    struct Entry {
        Kind kind = Kind::failed;
        std::string name;  // the file's own name
        std::string line;  // a failed or refused file's line
        store::Attachment row;
        std::optional<int64_t> known_id;
        // Remembered for later scans (files of a watched folder only).
        std::optional<std::string> folder;
        std::string path;
        std::string path_hash;
        FileTimes times;
    };

    void add(Entry entry) {
        if (m_entries.empty())
            m_started = Clock::now();
        m_entries.push_back(std::move(entry));
    }

    void look_at(const fs::path& path, std::string_view origin,
                 const std::optional<std::string>& folder) {
        Entry entry;
        entry.name = shown(path.filename());
        ++m_result.checked;

        const core::Result<FileTimes> times = file_times(path);
        if (!times) {
            fail(entry.name + ": could not be read: " + times.error().message());
            return;
        }
        entry.times = *times;
        entry.path_hash = hash_of_path(path);
        if (folder) {
            auto seen = m_sessions.reading().first<store::ImportedFile>(
                "WHERE {path_hash} = ?", {store::Value{entry.path_hash}});
            if (seen && seen->size == times->size && seen->mtime == times->mtime) {
                ++m_result.unchanged;
                return;
            }
            entry.folder = folder;
            entry.path = shown(path);
        }

        const int64_t limit = m_limits.max_attachment_bytes();
        const std::string too_large_line =
            fmt::format("{}: skipped, larger than the {} MB limit", entry.name,
                        limit_text(m_limits.max_attachment_mb));
        if (times->size > limit) {
            refuse_too_large(std::move(entry), too_large_line);
            return;
        }

        // Opened without blocking and checked to be a regular file: a FIFO
        // or device named by hand, or put in place of the file since it was
        // looked at, would otherwise hang the whole run. At most one byte
        // past the limit is read, so a file that grew is known without
        // reading all of it.
        const core::Result<std::string> read =
            core::read_file_limited(path, static_cast<uint64_t>(std::max<int64_t>(limit, 0)));
        if (!read) {
            const std::error_code& why = read.error().code;
            if (why == core::ReadRefusal::too_large)
                refuse_too_large(std::move(entry), too_large_line);
            else if (why == core::ReadRefusal::not_regular)
                fail(entry.name + ": could not be read: not a regular file");
            else
                fail(entry.name + ": could not be read: " + why.message());
            return;
        }
        const std::string& bytes = *read;
        const std::string digest = core::crypto::sha256_hex(bytes);
        const std::string safe = sanitise_filename(path.filename().string());
        entry.row = attachment_row(path, safe, digest, bytes.size(), origin);

        if (m_new_digests.count(digest) > 0) {
            entry.kind = Kind::same_as_new;
            add(std::move(entry));
            return;
        }
        store::Session reading = m_sessions.reading();
        if (auto known = attachment_in(reading, digest)) {
            entry.kind = Kind::known;
            entry.known_id = known;
            add(std::move(entry));
            return;
        }

        if (!looks_like_pdf(bytes)) {
            entry.kind = Kind::not_pdf;
            entry.row.status = store::AttachmentStatus::not_pdf;
        } else {
            const std::string relative = stored_relative_path(times->modified, digest, safe);
            try {
                m_files.add(m_attachments.target(relative), bytes);
            } catch (const std::system_error& e) {
                fail(could_not_save(entry.name, e.code().message()));
                return;
            } catch (const std::invalid_argument& e) {
                fail(could_not_save(entry.name, e.what()));
                return;
            }
            entry.kind = Kind::copied;
            entry.row.status = store::AttachmentStatus::fetched;
            entry.row.stored_path = relative;
        }
        m_new_digests.insert(digest);
        add(std::move(entry));
    }

    std::string could_not_save(const std::string& name, const std::string& reason) const {
        return fmt::format("{}: could not be saved to {}: {}", name,
                           shown(m_home.attachments_dir()), reason);
    }

    void refuse_too_large(Entry entry, const std::string& text) {
        entry.kind = Kind::too_large;
        entry.line = text;
        add(std::move(entry));
    }

    // The SHA-256 of the file's absolute path with every link resolved, of
    // the bytes the system keeps for it.
    static std::string hash_of_path(const fs::path& path) {
        std::error_code ec;
        fs::path resolved = fs::canonical(path, ec);
        if (ec)
            resolved = fs::absolute(path, ec).lexically_normal();
        return core::crypto::sha256_hex(resolved.native());
    }

    static std::optional<int64_t> attachment_in(store::Session& session,
                                                const std::string& digest) {
        auto row = session.first<store::Attachment>("WHERE {sha256} = ?", {store::Value{digest}});
        if (!row)
            return std::nullopt;
        return row->id;
    }

    static store::Attachment attachment_row(const fs::path& path, const std::string& safe,
                                            const std::string& digest, std::size_t size,
                                            std::string_view origin) {
        store::Attachment row;
        row.source = store::Source::folder;
        row.filename = safe;
        row.sha256 = digest;
        row.size = static_cast<int64_t>(size);
        // A path named on a command line may be relative to a working folder
        // that is soon forgotten.
        std::error_code ec;
        fs::path absolute = fs::absolute(path, ec);
        row.source_path = shown(ec ? path : absolute.lexically_normal());
        row.origin = std::string(origin);
        return row;
    }

    // Adds the row under a savepoint; another writer's row of the same
    // content wins, and then none is given.
    static std::optional<int64_t> record(store::Session& session, store::Attachment& row) {
        try {
            session.savepoint([&] { session.insert(row); });
        } catch (const store::IntegrityError&) {
            return std::nullopt;
        }
        return row.id;
    }

    static void remember(store::Session& session, const Entry& entry,
                         const std::optional<std::string>& digest,
                         const std::optional<int64_t>& attachment_id) {
        if (!entry.folder)
            return;
        try {
            session.savepoint([&] {
                auto row = session.first<store::ImportedFile>("WHERE {path_hash} = ?",
                                                              {store::Value{entry.path_hash}});
                store::ImportedFile file;
                if (row)
                    file = *row;
                file.size = entry.times.size;
                file.mtime = entry.times.mtime;
                file.sha256 = digest;
                file.attachment_id = attachment_id;
                file.seen_at = core::utcnow();
                if (row) {
                    session.update(file);
                } else {
                    file.folder = *entry.folder;
                    file.path = entry.path;
                    file.path_hash = entry.path_hash;
                    session.insert(file);
                }
            });
        } catch (const store::IntegrityError&) {
            // Another writer remembered the same path first.
        }
    }

    // What one entry of a committed batch shows.
    struct Shown {
        std::optional<std::string> line;
        bool error = false;
    };

    // What a batch counts, added to the result once its rows commit.
    struct Counts {
        int imported = 0;
        int duplicates = 0;
        int rejected = 0;
    };

    Shown write_entry(store::Session& session, Entry& entry, const std::string& files_failed,
                      Counts& counts, std::set<std::string>& unsaved,
                      std::vector<fs::path>& unnamed) {
        const std::string& digest = entry.row.sha256;
        switch (entry.kind) {
            case Kind::failed:
                return {entry.line, true};
            case Kind::too_large:
                ++counts.rejected;
                remember(session, entry, std::nullopt, std::nullopt);
                return {entry.line, false};
            case Kind::known:
                ++counts.duplicates;
                remember(session, entry, digest, entry.known_id);
                return {};
            case Kind::same_as_new: {
                if (unsaved.count(digest) > 0) {
                    // The copy this file matched was not saved: neither is
                    // recorded, so both are tried again.
                    std::string line = could_not_save(entry.name, files_failed);
                    import_log().warning("{}", line);
                    return {line, true};
                }
                ++counts.duplicates;
                remember(session, entry, digest, attachment_in(session, digest));
                return {};
            }
            case Kind::not_pdf: {
                std::optional<int64_t> id = record(session, entry.row);
                if (!id) {
                    ++counts.duplicates;
                    remember(session, entry, digest, attachment_in(session, digest));
                    return {};
                }
                ++counts.rejected;
                remember(session, entry, digest, id);
                return {entry.name + ": skipped, it is not really a PDF", false};
            }
            case Kind::copied: {
                if (!files_failed.empty()) {
                    unsaved.insert(digest);
                    std::string line = could_not_save(entry.name, files_failed);
                    import_log().warning("{}", line);
                    return {line, true};
                }
                std::optional<int64_t> id = record(session, entry.row);
                if (!id) {
                    ++counts.duplicates;
                    unnamed.push_back(m_attachments.target(*entry.row.stored_path));
                    return {};
                }
                ++counts.imported;
                remember(session, entry, digest, id);
                return {entry.name + ": imported", false};
            }
        }
        return {};
    }

    void commit_batch() {
        std::vector<Entry> entries = std::move(m_entries);
        m_entries.clear();
        m_new_digests.clear();
        if (entries.empty())
            return;
        // A batch whose copies cannot be made lasting records none of them:
        // each says why, and the files without a copy are still recorded.
        std::string files_failed;
        try {
            m_files.commit();
        } catch (const std::system_error& e) {
            files_failed = e.code().message();
        }
        core::kill_point("import.files_synced");

        std::vector<Shown> shown_lines;
        std::set<std::string> unsaved;
        std::vector<fs::path> unnamed;
        Counts counts;
        store::Session session = m_sessions();
        try {
            for (Entry& entry : entries)
                shown_lines.push_back(
                    write_entry(session, entry, files_failed, counts, unsaved, unnamed));
            session.commit();
        } catch (...) {
            session.rollback();
            remove_unrecorded(m_sessions, m_attachments, m_files.targets());
            m_files.finish();
            throw;
        }
        remove_unrecorded(m_sessions, m_attachments,
                          files_failed.empty() ? unnamed : m_files.targets());
        m_files.finish();

        m_result.imported += counts.imported;
        m_result.duplicates += counts.duplicates;
        m_result.rejected += counts.rejected;
        for (Shown& s : shown_lines) {
            if (!s.line)
                continue;
            if (s.error)
                m_result.errors.push_back(*s.line);
            m_result.lines.push_back(std::move(*s.line));
        }
    }

    const store::SessionFactory& m_sessions;
    const core::Home& m_home;
    const core::Limits& m_limits;
    ImportResult& m_result;
    AttachmentsFolder m_attachments;
    core::FileBatch m_files;
    std::vector<Entry> m_entries;         // the batch's files, in order
    std::set<std::string> m_new_digests;  // of the batch's new attachments
    Clock::time_point m_started;
};

bool named_pdf(const fs::path& path) {
    return text::ascii_lower(path.filename().string()).ends_with(".pdf");
}

}  // namespace

fs::path expand_user(std::string_view path) {
    if (path == "~")
        return core::user_home();
    if (path.starts_with("~/"))
        return core::user_home() / fs::path(std::string(path.substr(2)));
    return fs::path(std::string(path));
}

std::vector<fs::path> pdfs_in_folder(const fs::path& folder, bool recursive) {
    std::vector<fs::path> out;
    std::error_code ec;
    auto consider = [&](const fs::directory_entry& entry) {
        std::error_code status_error;
        // status() follows a link, so a link to a file counts as the file.
        if (named_pdf(entry.path()) && entry.is_regular_file(status_error))
            out.push_back(entry.path());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            consider(*it);
    } else {
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            consider(*it);
    }
    std::sort(out.begin(), out.end());
    return out;
}

ImportResult import_files(const store::SessionFactory& sessions, const core::Home& home,
                          const core::Limits& limits, const std::vector<fs::path>& paths,
                          std::string_view origin) {
    ImportResult result;
    remove_partial_files(home);
    Importer importer(sessions, home, limits, result);
    importer.sweep();
    try {
        for (const fs::path& path : paths) {
            std::error_code ec;
            if (fs::is_directory(path, ec)) {
                for (const fs::path& file : pdfs_in_folder(path, false))
                    importer.import_one(file, origin, std::nullopt);
            } else {
                importer.import_one(path, origin, std::nullopt);
            }
        }
    } catch (...) {
        importer.finish_after_failure();
        throw;
    }
    importer.finish();
    return result;
}

ImportResult scan_folder(const store::SessionFactory& sessions, const core::Home& home,
                         const core::Limits& limits, const core::WatchFolder& folder,
                         double settle_seconds) {
    ImportResult result;
    Importer importer(sessions, home, limits, result);
    const fs::path root = expand_user(folder.path);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        importer.fail(
            fmt::format("{}: the folder {} could not be found.", folder.name, shown(root)));
        importer.finish();
        return result;
    }

    importer.sweep();
    const core::TimePoint now = core::utcnow();
    const auto settle = std::chrono::duration<double>(settle_seconds);
    try {
        for (const fs::path& path : pdfs_in_folder(root, folder.recursive)) {
            const core::Result<FileTimes> times = file_times(path);
            if (!times)
                continue;
            // A time in the future (a skewed clock, a network share) counts
            // as settled: waiting for it would keep the file out for good.
            auto age = now - times->modified;
            if (age >= core::TimePoint::duration::zero() && age < settle) {
                ++result.waiting;
                continue;
            }
            importer.import_one(path, folder.name, folder.name);
        }
    } catch (...) {
        importer.finish_after_failure();
        throw;
    }
    importer.finish();
    return result;
}

}  // namespace corvane::fetcher
