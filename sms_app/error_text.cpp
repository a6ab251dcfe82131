#include "sms_app/error_text.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <typeinfo>

#include "sms_app/sqlite.hpp"

namespace sms_app {

namespace fs = std::filesystem;

FailureCause cause_of_sqlite_code(int primary_code) {
    switch (primary_code & 0xff) {
        case SQLITE_FULL: return FailureCause::no_space;
        case SQLITE_IOERR: return FailureCause::io_error;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return FailureCause::busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return FailureCause::damaged;
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM: return FailureCause::no_access;
        default: return FailureCause::other;
    }
}

FailureCause cause_of_errno(int error_number) {
    switch (error_number) {
        case ENOSPC:
        case EDQUOT: return FailureCause::no_space;
        case EIO: return FailureCause::io_error;
        case EWOULDBLOCK: return FailureCause::busy;
        case EACCES:
        case EPERM:
        case EROFS: return FailureCause::no_access;
        case ENOENT: return FailureCause::missing;
        case ENOTDIR: return FailureCause::file_for_folder;
        case EISDIR: return FailureCause::folder_for_file;
        case ELOOP: return FailureCause::link_loop;
        case ENAMETOOLONG: return FailureCause::name_too_long;
        case EMFILE:
        case ENFILE: return FailureCause::too_many_open;
        case ENXIO: return FailureCause::no_device;
        default: return FailureCause::other;
    }
}

std::string cause_text(FailureCause cause) {
    switch (cause) {
        case FailureCause::no_space: return "на диске нет свободного места";
        case FailureCause::io_error: return "ошибка чтения или записи на диске";
        case FailureCause::busy: return "файл занят другой программой";
        case FailureCause::damaged: return "файл повреждён или не является журналом программы";
        case FailureCause::no_access: return "нет доступа или разрешено только чтение";
        case FailureCause::missing: return "файл или папка не найдены";
        case FailureCause::file_for_folder: return "на месте папки находится файл";
        case FailureCause::folder_for_file: return "на месте файла находится папка";
        case FailureCause::link_loop: return "ссылка на месте файла или петля из ссылок";
        case FailureCause::name_too_long: return "слишком длинное имя файла или пути";
        case FailureCause::too_many_open: return "открыто слишком много файлов";
        case FailureCause::no_device: return "устройство не найдено или не подключено";
        case FailureCause::other: break;
    }
    return "ошибка";
}

namespace {

std::string with_path(std::string text, const fs::path& path) {
    if (!path.empty()) text += ": " + path.string();
    return text;
}

bool has_non_ascii(std::string_view text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

std::string sqlite_text(const sqlite::Error& e) {
    FailureCause cause = cause_of_sqlite_code(e.code());
    // SQLite says only "I/O error" or "cannot open" where the system said
    // more: a full disk, a read-only one, a missing folder.
    if ((cause == FailureCause::io_error || e.code() == SQLITE_CANTOPEN) && e.system_errno() != 0) {
        const FailureCause system_cause = cause_of_errno(e.system_errno());
        if (system_cause != FailureCause::other && system_cause != FailureCause::busy) cause = system_cause;
    }
    std::string text = cause_text(cause);
    if (cause == FailureCause::other) {
        // A refusal worded by the program itself (a trigger's RAISE) is
        // already the operator's; SQLite's own words are English.
        text = has_non_ascii(e.what()) ? e.what() : "ошибка базы данных (код " + std::to_string(e.code()) + ")";
    }
    return with_path(std::move(text), e.path());
}

bool is_errno_category(const std::error_category& category) {
    return category == std::generic_category() || category == std::system_category();
}

// `files` is false for a failure outside the file system (a thread, the
// random source), where EAGAIN means the system ran short, not a lock.
std::string errno_text(const std::error_code& code, bool files = true) {
    if (!is_errno_category(code.category())) return "системная ошибка (код " + std::to_string(code.value()) + ")";
    if (!files && code.value() == EAGAIN) return "системе не хватает ресурсов";
    const FailureCause cause = cause_of_errno(code.value());
    return cause == FailureCause::other ? "ошибка файловой системы (код " + std::to_string(code.value()) + ")"
                                        : cause_text(cause);
}

std::string filesystem_text(const fs::filesystem_error& e) {
    // The program's own failures name their step in Russian before the
    // cause; the standard library's name theirs in English, which the
    // window's own lead-in replaces.
    std::string text;
    std::string_view what = e.what();
    constexpr std::string_view prefix = "filesystem error: ";
    if (what.substr(0, prefix.size()) == prefix) what.remove_prefix(prefix.size());
    const auto colon = what.find(": ");
    const bool own_step = colon != std::string_view::npos && has_non_ascii(what.substr(0, colon));
    if (own_step) text = what.substr(0, colon);
    // A refusal of the program's own with no error number behind it ("это
    // не обычный файл") is said by its step alone.
    if (!own_step || e.code().value() != 0) text += (own_step ? ": " : "") + errno_text(e.code());
    text = with_path(std::move(text), e.path1());
    if (!e.path2().empty()) text += " → " + e.path2().string();
    return text;
}

}  // namespace

std::string error_text(const std::exception& error) {
    if (const auto* e = dynamic_cast<const sqlite::Error*>(&error)) return sqlite_text(*e);
    if (const auto* e = dynamic_cast<const fs::filesystem_error*>(&error)) return filesystem_text(*e);
    // Only the plain kind: derived kinds (a serial port's failure, say) carry
    // their own Russian message.
    if (typeid(error) == typeid(std::system_error)) {
        const auto& e = static_cast<const std::system_error&>(error);
        return errno_text(e.code(), false);
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "недостаточно памяти";
    const std::string text = error.what();
    return text.empty() ? "неизвестная ошибка" : text;
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "неизвестная ошибка";
    }
}

std::string error_report(const std::exception& error) {
    std::string text = error_text(error);
    const std::string original = error.what();
    if (!original.empty() && original != text) text += " (" + original + ")";
    return text;
}

}  // namespace sms_app
