#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Every failure of the service travels as an exception derived from this one;
// its what() is the message that guarded steps write to the service log.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A floating-point failure: invalid operation, division by zero, overflow or a
// conversion beyond the 64-bit range. No step goes on with an infinity or NaN.
class MathError : public Error {
 public:
  using Error::Error;
};

// A text that should hold a number does not.
class ConvertError : public Error {
 public:
  using Error::Error;
};

}  // namespace platform
