#pragma once
// The text of a caught exception, for logs.

#include <exception>
#include <string>

namespace velkora::util {

// `what()` of a std::exception, else "unknown exception".
std::string exception_text(std::exception_ptr failure);

}  // namespace velkora::util
