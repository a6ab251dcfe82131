// The operator-facing text of a caught failure. SQLite and the C library
// describe their failures in English; the operator reads a Russian cause,
// with the file it concerns where that is known.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace sms_app {

// The causes an operator can act on, each with one Russian text.
enum class FailureCause { no_space, io_error, busy, damaged, no_access, missing, file_for_folder, folder_for_file,
                          link_loop, name_too_long, too_many_open, no_device, other };

FailureCause cause_of_sqlite_code(int primary_code);
FailureCause cause_of_errno(int error_number);
// The Russian text of a cause; `other` needs the code it stands for.
std::string cause_text(FailureCause cause);

// One failure in Russian: a SQLite or file-system failure as its cause and
// path ("на диске нет свободного места: /home/…/journal.db"), a failure
// of anything else as its own message (the program's own exceptions already
// speak Russian). "неизвестная ошибка" for one that is not a std::exception.
std::string error_text(std::exception_ptr error);
std::string error_text(const std::exception& error);

// For standard error: the Russian text and, where it differs, the original.
std::string error_report(const std::exception& error);

}  // namespace sms_app
