// Library set-up and file helpers of the dcp module.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>

namespace dcp {

// Prepares the library; call once before anything else in it.  No resources
// are needed yet, so a given resources directory is not used.
void init(boost::optional<boost::filesystem::path> given_resources_directory = boost::optional<boost::filesystem::path>());

// The whole contents of a file.  Throws FileError when the file cannot be read
// or holds more than max_length bytes.
std::string file_to_string(const boost::filesystem::path& path, std::uintmax_t max_length = 1048576);

}  // namespace dcp
