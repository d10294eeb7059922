/*
 * On Windows neither special file is made: both makers always return false.
 */
#include "support/special_files.hpp"

namespace qmk::testing {

bool make_fifo(const std::string&) { return false; }

bool make_socket_file(const std::string&) { return false; }

}  // namespace qmk::testing
