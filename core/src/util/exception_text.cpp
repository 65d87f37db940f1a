/*
 * Turns a stored exception into text by rethrowing it, so `failure` must not be null.
 */
#include "util/exception_text.hpp"

namespace velkora::util {

std::string exception_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace velkora::util
