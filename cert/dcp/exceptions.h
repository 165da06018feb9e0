// Errors raised by the dcp module; what() is a message fit to show a user.
#pragma once

#include <boost/filesystem/path.hpp>

#include <stdexcept>
#include <string>

namespace dcp {

// A file could not be read, or was not acceptable as it was read.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, boost::filesystem::path filename, int number);

    const boost::filesystem::path& filename() const { return _filename; }
    // The system's error number, or 0 when the failure was not the system's.
    int number() const { return _number; }

private:
    boost::filesystem::path _filename;
    int _number;
};

// Any other failure, such as data that cannot be parsed.
class MiscError : public std::runtime_error {
public:
    explicit MiscError(const std::string& message);
};

}  // namespace dcp
