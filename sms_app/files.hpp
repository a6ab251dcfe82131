// Whole-file reads and durable replacement of small files the program keeps
// (templates, the network setup history).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sms_app {

// Owner of one open file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return _fd; }
    // Closes now, so that a failing close is seen: its errno, or 0. The
    // descriptor is gone either way.
    int close();
    // Gives the descriptor up to a new owner (one that closes it itself).
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// The step of the refusal of anything but a regular file at a path: a folder,
// a FIFO, a device, a socket, or a link to one of them.
inline constexpr const char* NOT_A_REGULAR_FILE = "это не обычный файл";

// The regular file at `path` opened for reading, following links; none when
// it does not exist. Anything else there is refused before it is opened, so
// nothing blocks and no device is touched. Any failure throws
// std::filesystem::filesystem_error; the refusal has NOT_A_REGULAR_FILE as its
// step, with EISDIR for a folder and no error number for anything else.
std::unique_ptr<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Called, when set, by open_regular_file between its look at the path and the
// open, with the path: a test puts something else there at that moment, as
// another program could. The program never sets it; a test sets it on its
// own thread and clears it again.
inline std::function<void(const std::filesystem::path&)> before_regular_file_open;

// The whole regular file at `path`, opened as open_regular_file does; none
// when it does not exist. Any other failure (no access, not a regular file,
// a read error) throws std::filesystem::filesystem_error.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to `temporary`, puts them on disk and renames the temporary
// over `target`, then makes the rename durable. A crash leaves either the old
// or the new file, never a part of one. A failure throws
// std::filesystem::filesystem_error, leaves `target` as it was and removes the
// temporary.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes);

// An exclusive lock on the file at `path` (created when missing, never
// changed otherwise), held while the returned descriptor stays open. It is
// flock(2)'s: the kernel drops it with the process, however that ends, so a
// crash leaves nothing that blocks the next start. None when another open
// file holds it; any other failure throws std::filesystem::filesystem_error.
std::unique_ptr<UniqueFd> try_lock_file(const std::filesystem::path& path);

}  // namespace sms_app
