#pragma once

#include <cstddef>

namespace testing_support {

// The most bytes that operator new held at once while the meter lived, above
// what it held when the meter was made. Shows that a reader's memory follows
// the size of its input. Only for executables that link allocation_meter.cpp,
// which replaces the global operator new and delete; one meter at a time.
class AllocationMeter {
 public:
  AllocationMeter();
  size_t peak_bytes() const;

 private:
  size_t base_;
};

}  // namespace testing_support
