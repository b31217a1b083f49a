// A result that an exported call hands to the caller only once the call has
// been released successfully: the body sets it, the exported function
// delivers it after the frame returns. A body that hands a result over
// itself (the remote branch) leaves it unset, and nothing is written.
#pragma once

namespace velk {

template <class T>
class DeferredResult {
 public:
  explicit DeferredResult(T* destination) : destination_(destination) {}
  void Set(const T& value) {
    value_ = value;
    set_ = true;
  }
  // Returns `code`; stores the value first when it was set and `code` is
  // a success.
  int Deliver(int code) {
    if (set_ && code >= 0) *destination_ = value_;
    return code;
  }

 private:
  T* destination_;
  T value_{};
  bool set_ = false;
};

}  // namespace velk
