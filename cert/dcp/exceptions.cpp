/*
 * Builds the messages for the module's exceptions: a file error's message names the file and, for
 * a nonzero system error number, adds that number's strerror text in parentheses.
 */
#include "dcp/exceptions.h"

#include <cstring>

namespace dcp {

namespace {

std::string file_error_message(const std::string& message, const boost::filesystem::path& filename, int number)
{
    std::string text = message + " " + filename.string();
    if (number != 0)
        text += " (" + std::string(std::strerror(number)) + ")";
    return text;
}

}  // namespace

// The base is built before the members, so the message reads filename before it is moved into
// _filename.
FileError::FileError(const std::string& message, boost::filesystem::path filename, int number)
    : std::runtime_error(file_error_message(message, filename, number)),
      _filename(std::move(filename)),
      _number(number)
{
}

MiscError::MiscError(const std::string& message) : std::runtime_error(message) {}

}  // namespace dcp
