// Apple only: an owner of one CoreFoundation reference, released once.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace corvela {

template <typename Ref>
class ScopedCFRef {
 public:
  explicit ScopedCFRef(Ref ref) : ref_(ref) {}
  ScopedCFRef(const ScopedCFRef&) = delete;
  ScopedCFRef& operator=(const ScopedCFRef&) = delete;
  ~ScopedCFRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Ref get() const { return ref_; }

 private:
  Ref ref_;
};

}  // namespace corvela
