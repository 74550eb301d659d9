#include "fetcher/folder_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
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

class Importer {
public:
    Importer(const store::SessionFactory& sessions, const core::Home& home,
             const core::Limits& limits, ImportResult& result)
        : m_sessions(sessions), m_home(home), m_limits(limits), m_result(result) {}

    // `folder` is the watched folder's name when the file is remembered for
    // later scans, none for a hand import.
    void import_one(const fs::path& path, std::string_view origin,
                    const std::optional<std::string>& folder) {
        const std::string name = shown(path.filename());
        ++m_result.checked;

        const core::Result<FileTimes> times = file_times(path);
        if (!times) {
            fail(name + ": could not be read: " + times.error().message());
            return;
        }

        const std::string path_hash = hash_of_path(path);
        if (folder) {
            auto seen = m_sessions.reading().first<store::ImportedFile>("WHERE {path_hash} = ?",
                                                                        {store::Value{path_hash}});
            if (seen && seen->size == times->size && seen->mtime == times->mtime) {
                ++m_result.unchanged;
                return;
            }
        }

        const int64_t limit = m_limits.max_attachment_bytes();
        const std::string too_large_line =
            fmt::format("{}: skipped, larger than the {} MB limit", name,
                        limit_text(m_limits.max_attachment_mb));
        if (times->size > limit) {
            refuse_too_large(too_large_line, path, *times, path_hash, folder);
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
                refuse_too_large(too_large_line, path, *times, path_hash, folder);
            else if (why == core::ReadRefusal::not_regular)
                fail(name + ": could not be read: not a regular file");
            else
                fail(name + ": could not be read: " + why.message());
            return;
        }
        const std::string& bytes = *read;
        const std::string digest = core::crypto::sha256_hex(bytes);
        const std::string safe = sanitise_filename(path.filename().string());

        if (auto known = attachment_with(digest)) {
            ++m_result.duplicates;
            remember(folder, path, *times, path_hash, digest, known);
            return;
        }

        if (!looks_like_pdf(bytes)) {
            store::Attachment row = attachment_row(path, safe, digest, bytes.size(), origin);
            row.status = store::AttachmentStatus::not_pdf;
            std::optional<int64_t> id = record(row);
            if (!id) {
                ++m_result.duplicates;
                remember(folder, path, *times, path_hash, digest, attachment_with(digest));
                return;
            }
            ++m_result.rejected;
            line(name + ": skipped, it is not really a PDF");
            remember(folder, path, *times, path_hash, digest, id);
            return;
        }

        const std::string relative = stored_relative_path(times->modified, digest, safe);
        try {
            save_file(m_home, relative, bytes);
        } catch (const std::system_error& e) {
            fail(fmt::format("{}: could not be saved to {}: {}", name,
                             shown(m_home.attachments_dir()), e.code().message()));
            return;
        } catch (const std::invalid_argument& e) {
            fail(fmt::format("{}: could not be saved to {}: {}", name,
                             shown(m_home.attachments_dir()), e.what()));
            return;
        }

        store::Attachment row = attachment_row(path, safe, digest, bytes.size(), origin);
        row.status = store::AttachmentStatus::fetched;
        row.stored_path = relative;
        std::optional<int64_t> id = record(row);
        if (!id) {
            ++m_result.duplicates;
            return;
        }
        ++m_result.imported;
        line(name + ": imported");
        remember(folder, path, *times, path_hash, digest, id);
    }

    void fail(const std::string& message) {
        import_log().warning("{}", message);
        m_result.errors.push_back(message);
        m_result.lines.push_back(message);
    }

private:
    void line(std::string text) { m_result.lines.push_back(std::move(text)); }

    void refuse_too_large(const std::string& text, const fs::path& path, const FileTimes& times,
                          const std::string& path_hash, const std::optional<std::string>& folder) {
        ++m_result.rejected;
        line(text);
        remember(folder, path, times, path_hash, std::nullopt, std::nullopt);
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

    std::optional<int64_t> attachment_with(const std::string& digest) {
        auto row = m_sessions.reading().first<store::Attachment>("WHERE {sha256} = ?",
                                                                 {store::Value{digest}});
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

    // One unit of work; another writer's row of the same content wins.
    std::optional<int64_t> record(store::Attachment& row) {
        store::Session session = m_sessions();
        try {
            session.insert(row);
            session.commit();
        } catch (const store::IntegrityError&) {
            session.rollback();
            return std::nullopt;
        }
        return row.id;
    }

    void remember(const std::optional<std::string>& folder, const fs::path& path,
                  const FileTimes& times, const std::string& path_hash,
                  const std::optional<std::string>& digest,
                  const std::optional<int64_t>& attachment_id) {
        if (!folder)
            return;
        store::Session session = m_sessions();
        try {
            auto row = session.first<store::ImportedFile>("WHERE {path_hash} = ?",
                                                          {store::Value{path_hash}});
            store::ImportedFile file;
            if (row)
                file = *row;
            file.size = times.size;
            file.mtime = times.mtime;
            file.sha256 = digest;
            file.attachment_id = attachment_id;
            file.seen_at = core::utcnow();
            if (row) {
                session.update(file);
            } else {
                file.folder = *folder;
                file.path = shown(path);
                file.path_hash = path_hash;
                session.insert(file);
            }
            session.commit();
        } catch (const store::IntegrityError&) {
            session.rollback();
        }
    }

    const store::SessionFactory& m_sessions;
    const core::Home& m_home;
    const core::Limits& m_limits;
    ImportResult& m_result;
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
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (const fs::path& file : pdfs_in_folder(path, false))
                importer.import_one(file, origin, std::nullopt);
        } else {
            importer.import_one(path, origin, std::nullopt);
        }
    }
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
        return result;
    }

    const core::TimePoint now = core::utcnow();
    const auto settle = std::chrono::duration<double>(settle_seconds);
    for (const fs::path& path : pdfs_in_folder(root, folder.recursive)) {
        const core::Result<FileTimes> times = file_times(path);
        if (!times)
            continue;
        // A time in the future (a skewed clock, a network share) counts as
        // settled: waiting for it would keep the file out for good.
        auto age = now - times->modified;
        if (age >= core::TimePoint::duration::zero() && age < settle) {
            ++result.waiting;
            continue;
        }
        importer.import_one(path, folder.name, folder.name);
    }
    return result;
}

}  // namespace corvane::fetcher
