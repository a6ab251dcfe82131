#include "sms_app/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace sms_app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (_fd >= 0) ::close(_fd);
}

int UniqueFd::close() {
    const int fd = std::exchange(_fd, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

std::unique_ptr<UniqueFd> try_lock_file(const fs::path& path) {
    auto fd = std::make_unique<UniqueFd>(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd->get() < 0) fail("не удалось открыть файл блокировки", path, errno);
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return nullptr;
        if (errno != EINTR) fail("не удалось заблокировать файл", path, errno);
    }
    return fd;
}

namespace {

// A folder has its own cause; for a FIFO, a device or a socket the step says
// all there is, so the refusal carries no error number.
void refuse_unless_regular(const struct stat& info, const fs::path& path) {
    if (S_ISDIR(info.st_mode)) fail(NOT_A_REGULAR_FILE, path, EISDIR);
    if (!S_ISREG(info.st_mode)) fail(NOT_A_REGULAR_FILE, path, 0);
}

}  // namespace

std::unique_ptr<UniqueFd> open_regular_file(const fs::path& path) {
    // Looked at before it is opened: opening a device can act on it (a modem's
    // port raises its control lines), and a socket cannot be opened at all.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return nullptr;
        fail("cannot stat", path, errno);
    }
    refuse_unless_regular(info, path);
    if (before_regular_file_open) before_regular_file_open(path);
    // Non-blocking and no controlling terminal: a FIFO or device put at the
    // path after that look must not hang or take over the program; what was
    // opened is looked at again.
    auto fd = std::make_unique<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd->get() < 0) {
        if (errno == ENOENT) return nullptr;
        fail("cannot open", path, errno);
    }
    if (::fstat(fd->get(), &info) != 0) fail("cannot stat", path, errno);
    refuse_unless_regular(info, path);
    return fd;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    const std::unique_ptr<UniqueFd> fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) fail("cannot stat", path, errno);
    std::string data;
    // Room for what the file holds now; one that grows meanwhile is read to its end.
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path, errno);
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

void replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
    bool temporary_made = false;
    try {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd.get() < 0) fail("cannot open", temporary, errno);
        temporary_made = true;
        write_all(fd.get(), bytes, temporary);
        // On disk before the rename, so a crash cannot leave an empty or
        // partial file in place of the old one.
        if (::fsync(fd.get()) != 0) fail("cannot sync", temporary, errno);
        if (const int error = fd.close(); error != 0) fail("cannot close", temporary, error);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot rename", temporary, errno);
    } catch (...) {
        if (temporary_made) ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; the new file is in place already, so a
    // failure here is not reported.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() >= 0) (void)::fsync(folder_fd.get());
}

}  // namespace sms_app
