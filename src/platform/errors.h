#pragma once
// One line for a log from an exception caught as a pointer (a coroutine's completion, a task's end).

#include <exception>
#include <string>

namespace halvora {

/// The exception's what(), or "unknown error" for something that is not a std::exception.
inline std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace halvora
